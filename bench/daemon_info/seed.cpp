// Fills a devdb with the packages (half of them visible, with tags) and providers that
// GET /panel_pro/api/info reads, so the load test measures a store with something in it.
//   daemon_info_seed MONGODB_URI PACKAGES PROVIDERS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/platform/mongo/client.h"
#include "src/app/store/database.h"
#include "src/app/store/providers_collection.h"
#include "src/app/store/service_collection.h"

// Connects to the given store and inserts numbered packages, then numbered providers, through the
// same collection classes the application uses. It exits with 2 on a wrong argument count and with
// 1 on the first failed connection or insert, leaving whatever was inserted before that in place.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MONGODB_URI PACKAGES PROVIDERS\n", argv[0]);
    return 2;
  }
  auto pool = platform::mongo::ClientPool::Create(argv[1]);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message().c_str());
    return 1;
  }
  auto db = (*pool)->database(std::string(store::kDatabaseName));
  store::ServiceCollection packages(db.collection("packages"));
  store::ProvidersCollection providers(db.collection("providers"));
  // Text that is not a number becomes 0, and the matching loop then inserts nothing.
  const int n_packages = std::atoi(argv[2]);
  const int n_providers = std::atoi(argv[3]);
  for (int i = 0; i < n_packages; ++i) {
    brivkit_models::DBPackageFields f;
    f.name = "package " + std::to_string(i);
    // Even numbers are visible, so five packages give three visible ones: 0, 2 and 4.
    f.visible = i % 2 == 0;
    f.description = "A package of live channels and films for the load test.";
    f.tags = {"sport", "hd", "family"};
    // The last part of the address runs from 1 to 250 and then starts again, so package 250 shares
    // its host with package 0.
    f.host.url = "http://10.0.0." + std::to_string(i % 250 + 1) + ":8080";
    f.host.login = "node";
    f.host.password = "secret";
    if (auto r = packages.Create({}, f); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  for (int i = 0; i < n_providers; ++i) {
    brivkit_models::DBProviderFields f;
    f.email = "provider" + std::to_string(i) + "@example.com";
    if (auto r = providers.Create({}, f); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
