#include "http/routes.h"

namespace pos::http {

void addDownloadRoutes(RouteTable&) {}

}  // namespace pos::http
