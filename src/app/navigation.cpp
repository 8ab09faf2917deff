/*
 * Decides where the main window and its pop-ups may navigate, and drives the window's first
 * navigation. Each navigation hook parses the address once in stay_or_hand_over and keeps it when
 * its window's predicate holds. Otherwise hand_to_system opens it, but only for http, https or
 * mailto and only when the outside-link gate admits it. main_navigation_task probes the service on
 * a blocking lane, then picks the compact page or the local offline page through
 * navigation_target. A finished load of a service page records its time and starts the
 * re-publication task.
 */
#include "app/navigation.hpp"

#include <array>

#include "app/windows.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace tovik {
namespace {

// Every service and outside domain here also covers its subdomains; only the exact-host entry
// matches itself alone.
constexpr std::array<InternalDomain, 5> kInternalDomains = {{
    {config::kServiceDomain, true},
    {config::kOutsideDomains[0], true},
    {config::kOutsideDomains[1], true},
    {config::kOutsideDomains[2], true},
    {config::kOutsideExactHost, false},
}};

bool is_local_scheme(std::string_view scheme) { return scheme == config::kLocalScheme; }

// An origin that does not parse gives "", which the caller skips instead of comparing.
std::string origin_host(std::string_view origin) {
  auto parsed = url::parse(origin);
  return parsed ? parsed->hostname() : std::string();
}

// Compares whole origins, scheme, host and port, so the service host under another scheme or port
// does not count.
bool is_service_origin(const url::Url& page, const AppConfig& config) {
  const url::Origin origin = page.structured_origin();
  for (std::string_view service : {config.production_origin, config.development_origin}) {
    auto parsed = url::parse(service);
    if (parsed && url::same_origin(origin, parsed->structured_origin())) return true;
  }
  return false;
}

void hand_to_system(AppContext& app, std::string_view label, const url::Url& url, bool user_gesture) {
  if (!is_openable_scheme(url.scheme())) return;
  // Checked after the scheme, so an address that could never open does not use up the window's
  // interval.
  if (!app.outside_links.admit(label, user_gesture, app.clock.mono())) return;  // dropped
  (void)app.shell.open_link(url.href());
}

// A HEAD request; reachable is any answer below 500. Runs on the blocking pool.
bool probe_reachable(const http::Client& client, const std::string& address) {
  http::Request request;
  request.method = "HEAD";
  request.url = address;
  auto response = client.send(request);
  return response && response->status < 500;
}

// Settings are read once here, so a base URL changed while the probe runs does not affect this
// navigation.
asio::awaitable<void> main_navigation_task(AppContext& app) {
  const Settings settings = settings_state_get(app.settings_state());
  const std::string probe_address = settings.base_url + "/mini";
  bool reachable = false;
  http::ClientOptions options;
  options.total_timeout = app.probe_timeout;
  options.connect_timeout = app.probe_timeout;
  // If no client can be built the probe is skipped and `reachable` stays false, which leads to the
  // offline page.
  if (auto client = http::Client::build(options)) {
    // The client is moved into the blocking job; the coroutine resumes with the probe's result.
    auto op = app.runtime.run_blocking(
        Lane::Probes, [client = std::move(*client), probe_address] { return probe_reachable(client, probe_address); });
    reachable = co_await std::move(op);
  }
  // The window may have closed during the probe; then there is nothing to send anywhere.
  if (!app.shell.has_window(kMainLabel)) co_return;
  // The local page is read only when the service was not reachable.
  const std::optional<std::string> local_page =
      reachable ? std::nullopt : app.local_page_state().get();
  const auto target = navigation_target(reachable, settings.base_url, local_page);
  // No target, from an address that does not parse or no local page, leaves the window where it
  // is.
  if (target) (void)app.shell.navigate_window(kMainLabel, *target);
}

asio::awaitable<void> republish_now_playing_task(AppContext& app) {
  // The delays add up: 1.5 s after the start, then 4 s more, giving 1.5 s and 5.5 s.
  for (const auto delay : {std::chrono::milliseconds(1'500), std::chrono::milliseconds(4'000)}) {
    co_await sleep(delay);
    detect::reemit_current_now_playing(app.detect_host());
  }
}

// The configured service hosts and the outside domains, in the order of `kInternalDomains`.
bool matches_service_or_outside_host(std::string_view host, const AppConfig& config) {
  for (std::string_view origin : {config.production_origin, config.development_origin}) {
    const std::string origin_hostname = origin_host(origin);
    if (!origin_hostname.empty() && host == origin_hostname) return true;
  }
  for (const InternalDomain& entry : kInternalDomains) {
    if (entry.with_subdomains ? host_matches_domain(host, entry.domain) : host == entry.domain) return true;
  }
  return false;
}

// The lower-case host of an http or https URL, or "" for any other URL.
std::string web_host(const url::Url& url) {
  // Callers read "" as not internal.
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.has_host()) return {};
  return text::to_lower_ascii(url.hostname());
}

}  // namespace

std::span<const InternalDomain> internal_domains() { return kInternalDomains; }

bool host_matches_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // E.g. host "a.b.c" and domain "b.c": longer, ends with it, and the byte before is '.', so it
  // matches; "ab.c" fails the last test.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_openable_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool is_popup_internal_url(const url::Url& url, const AppConfig& config) {
  // Checked before the host because about: URLs have none; data, blob and the local scheme are not
  // accepted here, unlike in is_internal_url.
  if (url.scheme() == "about") return true;
  const std::string host = web_host(url);
  return !host.empty() && matches_service_or_outside_host(host, config);
}

bool is_internal_url(const url::Url& url, const AppConfig& config) {
  const std::string& scheme = url.scheme();
  // These schemes stay in the window whatever their content.
  if (scheme == "about" || scheme == "data" || scheme == "blob" || is_local_scheme(scheme)) return true;
  const std::string host = web_host(url);
  if (host.empty()) return false;
  // Numeric loopback addresses are left out on purpose: only the names count.
  if (host == config::kLocalAssetHost || host == "localhost") return true;
  return matches_service_or_outside_host(host, config);
}

namespace {

// True when `stays` holds for the address; otherwise a web or mail address goes to the
// system's handler. An address that does not parse goes nowhere.
template <class Stays>
bool stay_or_hand_over(AppContext& app, std::string_view label, std::string_view address, bool user_gesture,
                       Stays stays) {
  // An address that does not parse is neither kept nor handed on.
  auto url = url::parse(address);
  if (!url) return false;
  if (stays(*url)) return true;
  hand_to_system(app, label, *url, user_gesture);
  return false;
}

}  // namespace

bool on_navigation(AppContext& app, std::string_view address, bool user_gesture) {
  return stay_or_hand_over(app, kMainLabel, address, user_gesture,
                           [&](const url::Url& url) { return is_internal_url(url, app.config); });
}

bool on_new_window_request(AppContext& app, std::string_view address, bool user_gesture) {
  // A local page never opens in a pop-up: it would carry the local pages' rights.
  return stay_or_hand_over(app, kMainLabel, address, user_gesture, [&](const url::Url& url) {
    return is_internal_url(url, app.config) && !is_local_scheme(url.scheme());
  });
}

bool on_popup_navigation(AppContext& app, std::string_view label, std::string_view address, bool user_gesture) {
  return stay_or_hand_over(app, label, address, user_gesture,
                           [&](const url::Url& url) { return is_popup_internal_url(url, app.config); });
}

void on_page_load(AppContext& app, std::string_view address) {
  auto url = url::parse(address);
  // Only loads from the production or development origin count; the time is stored in epoch
  // milliseconds before the re-publication starts.
  if (!url || !is_service_origin(*url, app.config)) return;
  app.detect_state().last_site_load.set(static_cast<std::uint64_t>(app.clock.epoch_millis()));
  spawn_republish_now_playing(app);
}

std::optional<std::string> navigation_target(bool reachable, std::string_view base_url,
                                             const std::optional<std::string>& local_page) {
  if (reachable) {
    // Built through the URL parser, so the window gets the parser's serialised href.
    auto target = url::parse(std::string(base_url) + "/mini");
    if (!target) return std::nullopt;
    return target->href();
  }
  // A base URL that does not parse leaves `host` empty, giving "host=" with no value.
  std::string host;
  if (auto base = url::parse(base_url)) host = base->hostname();
  if (!local_page || local_page->empty()) return std::nullopt;
  // Resolves "index.html" against the local page, e.g. ".../app/start.html" becomes
  // ".../app/index.html", and then sets its query to the offline marker and the host.
  auto target = url::parse("index.html", *local_page);
  if (!target) return std::nullopt;
  target->set_search("offline=1&host=" + host);
  return target->href();
}

// Nothing waits for the task, which holds `app` by reference, so the context must outlive it.
void spawn_main_navigation(AppContext& app) { app.runtime.spawn(main_navigation_task(app)); }

void spawn_republish_now_playing(AppContext& app) {
  app.runtime.spawn(republish_now_playing_task(app));
}

}  // namespace tovik
