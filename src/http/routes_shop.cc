#include "http/routes.h"

namespace pos::http {

void addShopRoutes(RouteTable&) {}

}  // namespace pos::http
