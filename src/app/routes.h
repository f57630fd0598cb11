// The route table: every route group of the API, mounted on one router. This is the one place
// where handlers become routes; a group whose handler is not built yet is not mounted (its
// paths answer the router's "404 page not found").
#pragma once

#include "lib/platform/http/router.h"

namespace app {

class APIserver;

void MountRoutes(APIserver& server, platform::http::Router& router);

}  // namespace app
