/*
 * Registers the update commands with their real dependencies and gives the start-up hooks the
 * functions that locate the executable and clear its leftovers.
 */
#include "launcher/update/wire.h"

#include "launcher/update/exe_swap.h"
#include "launcher/update/install.h"

namespace tavro::update {

void wire_update(core::StartupHooks& hooks, core::CommandTable& table) {
  register_update_commands(table, real_update_deps());
  hooks.own_exe_path = own_exe_path;
  hooks.remove_update_leftovers = [](std::filesystem::path exe) { remove_update_leftovers(exe, real_update_files()); };
}

}  // namespace tavro::update
