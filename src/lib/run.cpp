#include "lib/run.h"

#include <cstdio>

#include "shell/assets.h"

namespace ombrelan {

int run(int /*argc*/, char** /*argv*/) {
  if (!shell::load_asset(shell::ui_assets(), "/")) {
    std::fputs("error while running Ombrelan desktop application\n", stderr);
    return 101;
  }
  return 0;
}

}  // namespace ombrelan
