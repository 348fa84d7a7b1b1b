#include "http/routes.h"

namespace pos::http {

void addBackupRoutes(RouteTable&) {}

}  // namespace pos::http
