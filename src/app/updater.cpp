#include "app/updater.hpp"

#include <algorithm>
#include <chrono>

#include "app/minisign.hpp"
#include "app/semver.hpp"
#include "app/update_install.hpp"

namespace tovik {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kStatusEvent = "update-status";
// Progress is published in tenths; the tolerance keeps sums such as 0.3 - 0.2 from falling
// just short of a tenth in binary floating point.
constexpr double kProgressStep = 0.1 - 1e-9;

// The one way every status change goes out: change and copy under the lock, then emit the copy
// and show it in the tray with the lock released.
template <class F>
UpdateStatus publish(UpdateContext& ctx, F&& change) {
  UpdateStatus copy = ctx.state.change_status(std::forward<F>(change));
  emit_update_status(ctx, copy);
  refresh_tray_update_item(ctx, copy);
  return copy;
}

void publish_error(UpdateContext& ctx, const std::string& text) {
  publish(ctx, [&](UpdateStatus& s) {
    s.status = "error";
    s.error = text;
  });
}

std::filesystem::path program_file(const UpdateContext& ctx) {
  return ctx.config.program.empty() ? running_program_path() : ctx.config.program;
}

std::uint64_t epoch_now(const UpdateContext& ctx) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ctx.clock.epoch_millis()));
}

// The signature that the manifest gives for a release, read and checked as far as it can be
// without the package: it is by our key, and its signed trusted comment names this very
// release for this platform. Otherwise a manifest could offer any older or foreign signed
// package under a newer version.
std::expected<std::pair<MinisignPublicKey, MinisignSignature>, std::string> release_signature(
    const UpdateContext& ctx, const UpdateRelease& release) {
  auto key = read_minisign_public_key_base64(ctx.config.public_key);
  if (!key) return std::unexpected("the update key cannot be read: " + key.error());
  auto signature = read_minisign_signature_base64(release.signature);
  if (!signature) {
    return std::unexpected("the update package's signature cannot be read: " + signature.error());
  }
  if (auto verified = verify_minisign_comment(*key, *signature); !verified) {
    return std::unexpected("the update package failed its signature check: " + verified.error());
  }
  if (auto named = check_release_comment(signature->trusted_comment, release.version, ctx.config.platform); !named) {
    return std::unexpected(std::move(named.error()));
  }
  return std::pair{*key, std::move(*signature)};
}

// Stands for building the updater and asking it: the key and the running version are read
// first, so that a broken build configuration shows as a failed check.
std::expected<std::optional<UpdateRelease>, std::string> run_check(UpdateContext& ctx) {
  auto key = read_minisign_public_key_base64(ctx.config.public_key);
  if (!key) return std::unexpected("the update key cannot be read: " + key.error());
  auto current = parse_semver(ctx.config.current_version);
  if (!current) return std::unexpected("the program's version " + current.error());
  auto text = ctx.transport.fetch_manifest(ctx.config.manifest_url);
  if (!text) return std::unexpected(std::move(text.error()));
  auto release = read_update_manifest(*text, ctx.config.platform, *current);
  if (!release || !*release) return release;
  // The manifest's version is newer than this program; the signature must say the same.
  if (auto signature = release_signature(ctx, **release); !signature) {
    return std::unexpected(std::move(signature.error()));
  }
  return release;
}

// Nothing is handed on before the signature over the bytes in the file, as they will be
// installed, has been checked.
std::expected<void, std::string> verify_package(const UpdateContext& ctx, const UpdateRelease& release,
                                                PackageFile& file) {
  auto signature = release_signature(ctx, release);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto verified = verify_minisign(signature->first, signature->second,
                                  [&](std::span<std::uint8_t> buffer) { return file.read(buffer); });
  if (!verified) {
    return std::unexpected("the update package failed its signature check: " + verified.error());
  }
  return {};
}

}  // namespace

UpdateStatus update_status_snapshot(UpdateContext& ctx) {
  UpdateStatus copy = ctx.state.status();
  if (copy.status.empty()) copy.status = "idle";
  return copy;
}

UpdateStatus check_for_update(UpdateContext& ctx) {
  publish(ctx, [](UpdateStatus& s) {
    s.status = "checking";
    s.error.reset();
  });
  auto result = run_check(ctx);
  const std::uint64_t now = epoch_now(ctx);
  if (!result) {
    publish(ctx, [&](UpdateStatus& s) {
      s.status = "error";
      s.error = result.error();
      s.checked_at = now;
    });
  } else if (!*result) {
    publish(ctx, [&](UpdateStatus& s) {
      s = UpdateStatus{};
      s.status = "up-to-date";
      s.checked_at = now;
    });
  } else {
    const UpdateRelease& release = **result;
    const std::optional<std::string> recorded = ctx.state.status().version;
    const bool same = recorded && *recorded == release.version;
    ctx.state.set_pending(release);
    // Held bytes count only for the version they were fetched for.
    const bool held = same && ctx.state.holds_package_for(release.version);
    if (!held) ctx.state.discard_downloaded();
    publish(ctx, [&](UpdateStatus& s) {
      s.status = held ? "ready" : "available";
      s.version = release.version;
      s.notes = release.notes;
      s.checked_at = now;
    });
  }
  return update_status_snapshot(ctx);
}

std::expected<void, std::string> download_update(UpdateContext& ctx) {
  const std::optional<UpdateRelease> release = ctx.state.pending();
  if (!release) return std::unexpected(std::string("no update"));
  if (ctx.state.holds_package_for(release->version)) return {};

  publish(ctx, [](UpdateStatus& s) {
    s.status = "downloading";
    s.progress = 0.0;
  });
  std::uint64_t received = 0;
  const UpdateChunkCallback on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    if (!total || *total == 0) return;
    const double last = ctx.state.status().progress.value_or(0.0);
    const double p = std::min(static_cast<double>(received) / static_cast<double>(*total), 1.0);
    if (p >= 1.0 || p - last >= kProgressStep) {
      publish(ctx, [&](UpdateStatus& s) { s.progress = p; });
    }
  };
  // Straight into a file beside the program, which the installation renames into its place.
  auto file = PackageFile::create(program_file(ctx));
  if (!file) return std::unexpected(std::move(file.error()));
  const UpdateWriter write = [&](std::span<const std::uint8_t> piece) { return file->append(piece); };
  if (auto fetched = ctx.transport.download(release->url, write, on_chunk); !fetched) {
    return std::unexpected(file->error().empty() ? std::move(fetched.error()) : file->error());
  }
  if (auto flushed = file->finish(); !flushed) return flushed;
  if (auto verified = verify_package(ctx, *release, *file); !verified) return verified;

  ctx.state.set_downloaded({release->version, std::move(*file)});
  // A check may have found a newer update meanwhile; then these bytes are not its package and
  // the status stays as that check left it.
  const std::optional<UpdateRelease> still = ctx.state.pending();
  if (still && still->version == release->version) {
    publish(ctx, [](UpdateStatus& s) {
      s.status = "ready";
      s.progress.reset();
    });
  }
  return {};
}

void mark_update_installing(UpdateContext& ctx) {
  publish(ctx, [](UpdateStatus& s) { s.status = "installing"; });
}

std::expected<void, std::string> install_pending_update(UpdateContext& ctx) {
  if (!ctx.state.begin_install()) {
    return std::unexpected(std::string("an update is already being installed"));
  }
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ctx.state.end_install();
    publish_error(ctx, text);
    return std::unexpected(std::move(text));
  };
  if (!ctx.state.pending()) {
    (void)check_for_update(ctx);
    if (!ctx.state.pending()) return fail("no update available");
  }
  if (auto downloaded = download_update(ctx); !downloaded) return fail(downloaded.error());
  const std::optional<UpdateRelease> release = ctx.state.pending();
  if (!release) return fail("no update");
  std::optional<DownloadedPackage> package = ctx.state.take_downloaded();
  if (!package || package->version != release->version) return fail("download missing");

  mark_update_installing(ctx);
  ctx.host.prepare_exit();
  if (auto installed = install_update_package(package->file); !installed) return fail(installed.error());
  // The flag stays set: this process only waits for the restart now.
  ctx.shell.restart();
  return {};
}

void emit_update_status(UpdateContext& ctx, const UpdateStatus& status) {
  (void)ctx.shell.emit_event(kMainWindow, kStatusEvent, update_status_to_json(status));
}

std::string update_item_text(const UpdateStatus& s) {
  const std::string v = s.version.value_or("");
  if (s.status == "ready") return "Restart to update to " + v;
  if (s.status == "available") return "Update to " + v;
  if (s.status == "checking") return "Checking for updates\u2026";
  if (s.status == "downloading") return "Downloading update " + v + "\u2026";
  if (s.status == "installing") return "Installing update\u2026";
  return "Check for updates";
}

bool update_item_enabled(const UpdateStatus& s) {
  return s.status != "checking" && s.status != "downloading" && s.status != "installing";
}

void refresh_tray_update_item(UpdateContext& ctx, const UpdateStatus& status) {
  if (!ctx.host.tray_built()) return;
  (void)ctx.shell.set_tray_item_text(TrayItem::Update, update_item_text(status));
  (void)ctx.shell.set_tray_item_enabled(TrayItem::Update, update_item_enabled(status));
}

void update_loop_pass(UpdateContext& ctx, UpdateLoopMemory& memory) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto whole_seconds_since = [&](MonoTime then) {
    return duration_cast<seconds>(ctx.clock.mono() - then).count();
  };
  if (!memory.last_check || whole_seconds_since(*memory.last_check) >= 21600) {
    (void)check_for_update(ctx);
    memory.last_check = ctx.clock.mono();
  }
  const bool auto_update = ctx.settings.get().auto_update;
  if (auto_update && update_status_snapshot(ctx).status == "available") {
    if (auto downloaded = download_update(ctx); !downloaded) publish_error(ctx, downloaded.error());
  }
  if (ctx.host.nothing_current()) {
    if (!memory.idle_since) memory.idle_since = ctx.clock.mono();
  } else {
    memory.idle_since.reset();
  }
  if (auto_update && update_status_snapshot(ctx).status == "ready" && memory.idle_since &&
      whole_seconds_since(*memory.idle_since) >= 300) {
    (void)install_pending_update(ctx);
  }
}

}  // namespace tovik
