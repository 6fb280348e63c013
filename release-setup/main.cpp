// The setup program's process entry.
#include "release-setup/bootstrap.hpp"
#include "release-setup/setup_flow.hpp"

int main() {
  return release_setup::program_main(release_setup::run_bootstrap);
}
