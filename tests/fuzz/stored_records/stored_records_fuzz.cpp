// Any byte string as a stored document: the record reader must decode it or refuse it, never
// crash or read out of bounds. The subscriber holds every shape the reader knows (nested
// records, lists of records, optionals, maps, dates, ids); the package and the device are read
// on every player request too.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

#include "lib/brivkit/front/price_codec.h"
#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/record/bson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  // The driver hands over documents whose outer length it has framed; so does this.
  if (!bson_init_static(&doc, data, size)) return 0;
  namespace rec = platform::record;
  (void)rec::FromBson<brivkit_models::DBSubscriber>(&doc);
  (void)rec::FromBson<brivkit_models::DBPackage>(&doc);
  (void)rec::FromBson<brivkit_models::DBDevice>(&doc);
  return 0;
}
