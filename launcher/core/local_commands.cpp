/*
 * Answers the page's commands that change settings, start or steer a sync, and open links or
 * folders. A settings handler reads its arguments, refuses bad ones before anything is stored, and
 * saves through AppState::update_settings; the answer is then the saved settings or a whole
 * snapshot. start_sync goes further: it checks the folders and the sign-in, claims the single sync
 * slot and hands a SyncJob to a detached thread. register_local_commands ties the command names to
 * these handlers.
 */
#include "launcher/core/local_commands.h"

#include <future>
#include <system_error>

#include "common/text/text.h"
#include "common/url/url.h"
#include "launcher/core/app_state.h"
#include "launcher/core/log.h"
#include "launcher/core/programs.h"
#include "launcher/core/sync_job.h"
#include "launcher/core/threads.h"
#include "launcher/game/paths.h"
#include "launcher/platform/files.h"
#include "launcher/teamspeak/radio_transcripts.h"
#include "launcher/teamspeak/teamspeak_exe.h"

namespace tavro::core {

namespace fs = std::filesystem;

namespace {

using Reply = UiResult<json::Out>;

// Passes a failed save on as it is. The key is cleared in this function's own copy, after the
// save, so the stored settings keep it.
Reply settings_reply(UiResult<Settings> saved) {
  if (!saved) return std::move(saved).error();
  saved->radio_plugin_key.clear();  // the page never needs the radio plugin's key
  return json::write_value(*saved);
}

Reply snapshot_reply(AppState& state) { return serialize_app_snapshot(app_snapshot(state)); }

// A path the player typed: trimmed, blank as absent, "~" as the home folder.
std::optional<std::string> typed_path(std::optional<std::string> typed) {
  auto path = text::non_blank(std::move(typed));
  if (path) path = platform::expand_home(*path);
  return path;
}

// Replaces both paths at once: an absent or blank argument clears its setting, so the page has to
// send both each time. Both checks run before the save, so a bad program path leaves the mods
// folder unchanged too.
Reply set_paths(AppState& state, const Args& args) {
  auto mods = typed_path(args.opt<std::string>("modsDir"));
  auto arma = typed_path(args.opt<std::string>("armaExe"));
  if (auto problem = mods ? mods_dir_problem(*mods) : std::nullopt) return error_status(*problem);
  if (arma && !platform::is_existing_file(*arma)) return error_status(*arma + " doesn't exist");
  return settings_reply(state.update_settings([&](Settings& s) {
    s.mods_dir = mods;
    s.arma_exe = arma;
  }));
}

// Replaces the whole list of linked folders. Blank entries are skipped, but the first bad one
// refuses the call with nothing stored.
Reply set_mod_prefs(AppState& state, const Args& args) {
  Settings current = state.current_settings();
  std::optional<std::string> mods_key;
  // Folders are compared by their same_path key, not by the typed text, so a trailing slash or a
  // link doesn't hide that two paths name one folder.
  if (current.mods_dir) mods_key = platform::same_path(*current.mods_dir);
  std::vector<std::string> accepted;
  std::vector<std::string> accepted_keys;
  for (const auto& raw : args.get<std::vector<std::string>>("linked")) {
    auto typed = typed_path(raw);
    if (!typed) continue;
    const std::string& entry = *typed;
    if (auto problem = linked_dir_problem(entry)) return error_status(*problem);
    if (!platform::is_existing_dir(entry)) return error_status(entry + " isn't a folder");
    std::string key = platform::same_path(entry);
    if (mods_key && key == *mods_key) return ui_error_with_kind("error", "that's already your mods folder");
    // A repeated folder is dropped without an error and its first spelling is kept: "/x/a"
    // followed by "/x/a//" stores "/x/a".
    if (std::find(accepted_keys.begin(), accepted_keys.end(), key) != accepted_keys.end()) continue;
    accepted_keys.push_back(key);
    accepted.push_back(entry);
  }
  auto streams = args.opt<std::uint8_t>("streams");
  // Counts outside 1 to 10 are pulled in: 0 becomes 1 and 12 becomes 10. An absent count stays
  // absent, which lets start_sync use a learned one.
  if (streams) streams = std::clamp<std::uint8_t>(*streams, 1, 10);
  bool remove_unknown = args.get<bool>("removeUnknown");
  return settings_reply(state.update_settings([&](Settings& s) {
    s.linked_mod_dirs = accepted;
    s.remove_unknown_files = remove_unknown;
    s.download_streams = streams;
  }));
}

Reply set_launch_prefs(AppState& state, const Args& args) {
  auto profile = text::non_blank(args.opt<std::string>("armaProfile"));
  bool open_ts = args.get<bool>("openTeamspeak");
  return settings_reply(state.update_settings([&](Settings& s) {
    s.arma_profile = profile;
    s.open_teamspeak = open_ts;
  }));
}

Reply set_launch_options(AppState& state, const Args& args) {
  auto options = game::normalize_launch_options(args.get<LaunchOptions>("options"));
  return settings_reply(state.update_settings([&](Settings& s) { s.launch = options; }));
}

// Stores the folder that check_proton_dir returns, not the typed path, so naming the `proton`
// script itself stores its folder. A blank path clears the setting without a check.
Reply set_proton_dir(AppState& state, const Args& args) {
  auto path = typed_path(args.opt<std::string>("path"));
  std::optional<std::string> dir;
  if (path) {
    auto checked = game::check_proton_dir(*path);
    if (!checked) return ui_error(std::move(checked).error());
    dir = checked->string();
  }
  return settings_reply(state.update_settings([&](Settings& s) { s.proton_dir = dir; }));
}

// Here the typed path itself is stored; the check's result serves only to refuse.
Reply set_teamspeak_exe(AppState& state, const Args& args) {
  auto path = typed_path(args.opt<std::string>("path"));
  if (path) {
    auto checked = teamspeak::check_teamspeak_exe(*path);
    if (!checked) return ui_error(std::move(checked).error());
  }
  return settings_reply(state.update_settings([&](Settings& s) { s.teamspeak_exe = path; }));
}

Reply finish_setup(AppState& state, const Args&) {
  auto saved = state.update_settings([](Settings& s) { s.setup_version = kSetupCurrent; });
  if (!saved) return std::move(saved).error();
  return snapshot_reply(state);
}

Reply set_prefetch_missions(AppState& state, const Args& args) {
  bool enabled = args.get<bool>("enabled");
  // The check's thread is made first and waits for the save: a thread the
  // system can't make is answered with why and changes nothing (the page
  // puts its switch back), and a failed save starts no check.
  std::promise<bool> saved_it;
  if (enabled && state.deps().check_sessions) {
    // The lambda holds a shared_ptr, so the state lives until the thread is done with it. Its
    // captures are const, and a shared_future can be read through const where a plain future
    // can't.
    auto started = start_detached(
        "sessions check", [self = state.shared_from_this(), saved = saved_it.get_future().share()] {
          bool go = false;
          try {
            // Blocks until the command sets the promise. A promise destroyed unset makes get()
            // throw, and go stays false.
            go = saved.get();
          } catch (const std::future_error&) {  // the command ended before its save
          }
          if (go) self->deps().check_sessions(self);
        });
    if (!started) return ui_error(Error("couldn't start the sessions check", started.error()));
  }
  auto saved = state.update_settings([&](Settings& s) { s.prefetch_missions = enabled; });
  // Set for both outcomes and before either return, so the waiting thread goes on at once: true
  // runs the check, false ends the thread.
  saved_it.set_value(saved.ok());
  if (!saved) return std::move(saved).error();
  return snapshot_reply(state);
}

// The sync's thread, or why the system can't make it.
Status start_sync_thread(SyncJob job) {
  return start_detached("sync", [job = std::move(job)]() mutable {
    // Both are copied out before the job is moved into main, because the error path below still
    // needs them.
    auto self = job.state;
    auto control = job.control;
    std::optional<UiError> failure;
    if (auto& main = self->deps().sync_thread_main) {
      // Stays false when main leaves by an exception. A main that returns must have told the page
      // and cleared the slot itself, since nothing below does it then.
      bool ended = false;
      guard_thread("sync", [&] {
        main(std::move(job));
        ended = true;
      });
      if (!ended) failure = ui_error_with_kind("error", "the sync stopped unexpectedly");
    } else {
      failure = not_built_yet();
    }
    // A sync that didn't end on its own still owes the page its end, and must
    // not keep every later sync out.
    if (failure) {
      // The event has a guard of its own, so that an exception while sending it can't skip
      // clear_sync.
      guard_thread("sync", [&] { self->app().emit("sync-error", *json::to_compact(*failure)); });
      self->clear_sync(control);
    }
  });
}

// Refuses in a fixed order: no mods folder, bad stored folders, no community or sign-in, and last
// a sync already running. The slot is claimed after all the other refusals, so their early returns
// have nothing to give back.
Reply start_sync(AppState& state, const Args& args) {
  std::int64_t server_id = args.get<std::int64_t>("serverId");
  bool verify = args.get<bool>("verify");
  Settings settings = state.current_settings();
  if (!settings.mods_dir) return ui_error_with_kind("setup", "choose a mods folder first");
  TAVRO_CHECK(check_stored_mod_folders(settings.mods_dir, settings.linked_mod_dirs));
  SyncContext context;
  context.mods_dir = *settings.mods_dir;
  context.remove_unknown_files = settings.remove_unknown_files;
  auto workshop = state.deps().steam_workshop_dirs ? state.deps().steam_workshop_dirs()
                                                   : std::vector<fs::path>{};
  context.search_dirs = extra_mod_dirs(settings.linked_mod_dirs, workshop);
  TAVRO_TRY(service::ApiClient api, signed_in_api(state));
  // A count the player chose wins over a learned one, which is looked up under the exact spelling
  // of api.base_url. With neither, the default StreamMode stands.
  StreamMode streams;
  if (settings.download_streams) {
    streams = {StreamMode::Kind::fixed, *settings.download_streams};
  } else if (auto it = settings.learned_streams.find(api.base_url); it != settings.learned_streams.end()) {
    streams = {StreamMode::Kind::learned, it->second};
  }
  auto control = std::make_shared<SyncControl>();
  // From here on the slot is held by this control, and a failure to start has to release it with
  // clear_sync.
  if (!state.try_start_sync(control)) return ui_error_with_kind("error", "a sync is already running");
  log_info_line("syncing server #" + std::to_string(server_id) + (verify ? " (checking every file)" : ""));
  // Braces evaluate their parts from left to right, so api.base_url is read before api is moved
  // from. Keep that order if the fields change.
  SyncJob job{server_id, verify, std::move(context), streams, api.base_url, std::move(api), control,
              state.shared_from_this()};
  // A thread the system can't make leaves the slot free and says why.
  Status started = [&]() -> Status {
    // An exception from the hook becomes an ordinary Error, so it takes the same path to
    // clear_sync as a failure of start_sync_thread.
    try {
      if (state.deps().making_sync_thread) state.deps().making_sync_thread();
    } catch (const std::system_error& e) {
      return Error(platform::os_error_text(e.code().value()));
    }
    return start_sync_thread(std::move(job));
  }();
  if (!started) {
    state.clear_sync(control);
    return ui_error(Error("couldn't start the sync", started.error()));
  }
  // Null says that the sync's thread was started, not that the sync succeeded; a later failure of
  // the thread reaches the page as a "sync-error" event.
  return json::Out(nullptr);
}

Reply open_url(AppState& state, const Args& args) {
  std::string text = args.get<std::string>("url");
  auto parsed = url::parse(text);
  // The scheme decides what may reach the desktop's opener, so "file:" and "javascript:" links are
  // refused here, as is text that doesn't parse.
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http" && parsed->scheme() != "steam"))
    return ui_error_with_kind("error", "not a web link");
  auto opened = state.deps().open(text);  // as the player gave it, not re-serialised
  if (!opened) return error_status(opened.error().to_string());
  return json::Out(nullptr);
}

Reply open_folder(AppState& state, const Args& args) {
  std::string path = args.get<std::string>("path");
  if (!platform::is_existing_dir(path)) return ui_error_with_kind("error", "that folder doesn't exist yet");
  auto opened = state.deps().open(path);
  if (!opened) return error_status(opened.error().to_string());
  return json::Out(nullptr);
}

Reply log_folder(AppState&, const Args&) {
  auto dir = log_dir();
  if (!dir) return json::Out(nullptr);
  return json::Out(text::utf8_lossy(dir->native()));
}

Reply log_ui_error(AppState&, const Args& args) {
  std::string message = args.get<std::string>("message");
  // The limit counts characters, not bytes, so 4000 two-byte letters would keep all their 8000
  // bytes.
  log_error_line("in the launcher window: " + std::string(text::utf8_prefix(message, 4000)));
  return json::Out(nullptr);
}

Reply take_join_link(AppState& state, const Args&) {
  auto link = state.take_join_link();
  if (!link) return json::Out(nullptr);
  return json::write_value(*link);
}

// The member pointer lets both Eden switches share this code. Turning a switch off needs no
// bridge, so one that was left on can still be cleared in a build without it.
Reply set_eden_switch(AppState& state, bool enabled, bool Settings::*field) {
  if (enabled && !state.eden())
    return ui_error_with_kind("error", "this launcher build doesn't include the Eden bridge");
  auto saved = state.update_settings([&](Settings& s) { s.*field = enabled; });
  if (!saved) return std::move(saved).error();
  return snapshot_reply(state);
}

}  // namespace

void register_local_commands(CommandTable& t) {
  t.set_body("app_state", [](AppState& s, const Args&) -> Reply { return snapshot_reply(s); });
  t.set_body("set_paths", set_paths);
  t.set_body("set_mod_prefs", set_mod_prefs);
  t.set_body("set_launch_prefs", set_launch_prefs);
  t.set_body("set_launch_options", set_launch_options);
  t.set_body("set_proton_dir", set_proton_dir);
  t.set_body("set_teamspeak_exe", set_teamspeak_exe);
  t.set_body("finish_setup", finish_setup);
  t.set_body("set_prefetch_missions", set_prefetch_missions);
  t.set_body("start_sync", start_sync);
  t.set_body("pause_sync", [](AppState& s, const Args& a) -> Reply {
    s.pause_sync(a.get<bool>("paused"));
    return json::Out(nullptr);
  });
  t.set_body("cancel_sync", [](AppState& s, const Args&) -> Reply {
    s.cancel_sync();
    return json::Out(nullptr);
  });
  // Raises the running test's flag but leaves its slot taken until the test ends; with no test
  // running it does nothing.
  t.set_body("cancel_speed_test", [](AppState& s, const Args&) -> Reply {
    s.cancel_speed_test();
    return json::Out(nullptr);
  });
  t.set_body("cancel_sign_in", [](AppState& s, const Args&) -> Reply {
    s.cancel_sign_in();
    return json::Out(nullptr);
  });
  t.set_body("open_url", open_url);
  t.set_body("open_folder", open_folder);
  t.set_body("log_folder", log_folder);
  t.set_body("log_ui_error", log_ui_error);
  t.set_body("take_join_link", take_join_link);
  t.set_body("radio_transcripts", [](AppState& s, const Args&) -> Reply {
    return json::write_value(teamspeak::radio_transcripts_snapshot(s));
  });
  t.set_body("set_eden_bridge", [](AppState& s, const Args& a) {
    return set_eden_switch(s, a.get<bool>("enabled"), &Settings::eden_bridge);
  });
  t.set_body("set_eden_reviews", [](AppState& s, const Args& a) {
    return set_eden_switch(s, a.get<bool>("enabled"), &Settings::eden_reviews);
  });
}

}  // namespace tavro::core
