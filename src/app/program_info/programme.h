// The programme entries the loader keeps per channel: the media model's programme record.
#pragma once

#include <memory>
#include <vector>

#include "lib/brivkit/media/statistics.h"

namespace program_info {

using ProgramEntry = brivkit::media::ProgramInfo;
using Programs = std::vector<ProgramEntry>;
// Stored lists are never changed once stored (a new load stores a new list), so readers may
// keep the pointer as long as they like.
using ProgramsPtr = std::shared_ptr<const Programs>;

}  // namespace program_info
