/*
 * Gives the node interface's virtual destructor its single out-of-line definition.
 */
#include "lib/brivkit/ott/ott.h"

namespace brivkit::ott {

LomviraRequirement::~LomviraRequirement() = default;

}  // namespace brivkit::ott
