#include "src/app/locator/select.h"

namespace locator {

std::shared_ptr<const Locator> MakeLocatorByType(const std::optional<brand::LocatorInfo>& section,
                                                 const IpinfoOptions& options) {
  if (section && section->type == brand::LocatorType::kIpinfo && section->ipinfo) {
    const brand::IpinfoLocatorSettings& ipinfo = *section->ipinfo;
    // A never-set list and an empty one both mean: no white list.
    return NewIpinfoLocator(
        ipinfo.token, std::vector<std::string>(ipinfo.white_list.begin(), ipinfo.white_list.end()),
        options);
  }
  return std::make_shared<DummyLocator>();
}

}  // namespace locator
