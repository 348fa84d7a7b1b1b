#include <string>
#include <vector>

#include "app/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  pos::platform::setUpHeap();
  std::vector<std::string> args(argv + 1, argv + argc);
  pos::Status s = pos::run(args);
  if (!s.ok()) {
    pos::platform::showError(s.message());
    return 1;
  }
  return 0;
}
