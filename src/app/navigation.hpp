// Where the main window may go and what it shows: the internal addresses (local pages, the
// service's hosts, a few outside sign-in and hosting domains), everything else handed to the
// system's handler or refused, the probe of the service's compact page before the window is
// sent there (or to the offline page), and the re-publication after a service page loaded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "support/url.hpp"

namespace tovik {

struct InternalDomain {
  std::string_view domain;
  bool with_subdomains;  // false: the host itself only
};

// The service's domain, then the outside sign-in and hosting domains, in match order.
std::span<const InternalDomain> internal_domains();

// The host equals the domain or ends with "." and the domain (bytes, no case folding).
bool host_matches_domain(std::string_view host, std::string_view domain);

bool is_internal_url(const url::Url& url, const AppConfig& config = default_config());

// Where a pop-up window may go: "about:" pages (a pop-up starts on about:blank) and, over http
// or https, the service's hosts and the outside sign-in and hosting domains. Never the local
// pages or the loopback names.
bool is_popup_internal_url(const url::Url& url, const AppConfig& config = default_config());

// Schemes that may be handed to the system's handler.
bool is_openable_scheme(std::string_view scheme);

// The main window's hooks; the shell attaches them to "main" only. `user_gesture`: the
// request came from the user's click or key press. An outside web or mail address goes to the
// system's handler, without a gesture at most once per window and `kOutsideLinkInterval`.
bool on_navigation(AppContext& app, std::string_view url, bool user_gesture);
bool on_new_window_request(AppContext& app, std::string_view url, bool user_gesture);
void on_page_load(AppContext& app, std::string_view url);  // a finished load
// The hook of pop-up window `label`, for its navigations and its own new-window requests
// alike: true lets it go ahead; any other web or mail address is handed to the system's
// handler as above.
bool on_popup_navigation(AppContext& app, std::string_view label, std::string_view url, bool user_gesture);

// Where the main window goes after the probe of `base_url` + "/mini": the compact page when
// reachable, else "index.html" against the local page with "offline=1&host=<host>".
std::optional<std::string> navigation_target(bool reachable, std::string_view base_url,
                                             const std::optional<std::string>& local_page);

// Starts the probe and the navigation as a detached task and returns at once.
void spawn_main_navigation(AppContext& app);
// Sends the current item again 1.5 s and 5.5 s from now, as a detached task.
void spawn_republish_now_playing(AppContext& app);

}  // namespace tovik
