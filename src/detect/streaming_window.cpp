// The shared opening of the streaming-player readers over the platform layer.
#include "detect/streaming_window.hpp"

#include <algorithm>

#include "detect/window_scan.hpp"
#include "support/text.hpp"

namespace tovik::detect {

// Cuts at the last slash or backslash, so Windows and Linux paths both work:
// "/usr/bin/Firefox-ESR" gives "firefox-esr"; a path with no separator is only lower-cased.
std::string executable_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return text::to_lower_ascii(path);
}

// A failed read and a missing value both become "", so callers need only test the address text.
std::string document_address(platform::Element& document) {
  auto value = document.current_value();
  return value ? std::move(*value) : std::string();
}

// Null entries are skipped, so the result can be shorter than the count; a failure counting or
// fetching any element discards everything gathered so far.
platform::Result<std::vector<platform::ElementPtr>> all_elements(platform::ElementArray& found) {
  auto count = found.length();
  if (!count) return std::unexpected(count.error());
  std::vector<platform::ElementPtr> out;
  out.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto element = found.element(i);
    if (!element) return std::unexpected(element.error());
    if (*element) out.push_back(std::move(*element));
  }
  return out;
}

// With page "Home", the titles "Home", "Home - Browser" and "Home — Browser" pass, while
// "Homepage" fails because what follows the page must be empty or begin with one of the two
// separators.
bool is_page_window_title(std::string_view title, std::string_view page) {
  if (!title.starts_with(page)) return false;
  const std::string_view rest = title.substr(page.size());
  return rest.empty() || rest.starts_with(" - ") || rest.starts_with(" \u2014 ");
}

namespace {

// A process id of 0 or an unreadable image name counts as not a browser, so a browsers-only reader
// skips that window.
bool is_reader_browser(platform::WindowSource& windows, platform::WindowHandle handle) {
  const std::uint32_t pid = windows.process_id(handle);
  if (pid == 0) return false;
  const auto image = process_image_name(windows, pid);
  if (!image) return false;
  const std::string exe = executable_file_name(*image);
  return std::find(kReaderBrowserExecutables.begin(), kReaderBrowserExecutables.end(), exe) !=
         kReaderBrowserExecutables.end();
}

}  // namespace

std::expected<void, std::string> for_each_reader_window(
    const platform::Desktop& desktop, const ReaderWindowTest& test,
    const std::function<WindowVerdict(ReaderWindow&)>& visit) {
  // Both interfaces are needed before any window is read; either one missing gives the platform's
  // not-available text.
  if (!desktop.windows || !desktop.accessibility) {
    return std::unexpected(std::string(platform::kNotAvailableText));
  }
  platform::WindowSource& windows = *desktop.windows;
  auto handles = windows.top_level_windows();
  if (!handles) return std::unexpected(handles.error());
  auto automation = create_ui_automation(*desktop.accessibility);
  if (!automation) return std::unexpected(automation.error());

  // A window whose program has no tree at all (a browser started before accessibility was
  // switched on) is passed over like the others, but when no window answers, that is what the
  // reader's row has to say.
  std::optional<std::string> missing_tree;
  for (const platform::WindowHandle handle : *handles) {
    if (!windows.is_visible(handle)) continue;
    const auto title = window_text(windows, handle);
    if (!title || !test.title_test(*title)) continue;
    if (test.browsers_only && !is_reader_browser(windows, handle)) continue;
    // Checked before each window's reads, so once the scan's time for tree reads is up, no further
    // window is opened.
    if (auto stopped = desktop.accessibility->reads_stopped()) return std::unexpected(std::move(*stopped));
    // Asking for the accessible object makes browsers build their accessibility tree; the
    // object itself is not needed and its failure changes nothing.
    (void)desktop.accessibility->accessible_object_from_window(handle);
    auto element = (*automation)->element_from_window(handle);
    // The stop check comes first here because a read cut short can also leave the element missing;
    // only the first missing-tree reason is kept.
    if (!element || !*element) {
      if (auto stopped = desktop.accessibility->reads_stopped()) return std::unexpected(std::move(*stopped));
      if (!missing_tree) missing_tree = (*automation)->missing_tree_reason(handle);
      continue;
    }
    // The title and element references live only for this iteration, so `visit` must not keep the
    // ReaderWindow.
    ReaderWindow window{handle, *title, **automation, **element};
    // Stop ends with success at once, even if an earlier window had no tree.
    if (visit(window) == WindowVerdict::Stop) return {};
  }
  // A window whose reads were cut short looks like one without the page.
  if (auto stopped = desktop.accessibility->reads_stopped()) return std::unexpected(std::move(*stopped));
  // Reached only when no window said Stop, so a tree error cannot hide a page that was found.
  if (missing_tree) return std::unexpected(std::move(*missing_tree));
  return {};
}

std::expected<std::optional<PageDocument>, std::string> read_page_document(
    ReaderWindow& window, std::vector<platform::Property> properties,
    const std::function<bool(std::string_view address)>& is_page) {
  // One cache request serves both the Document search and the search below the chosen document.
  auto cache = window.automation.create_cache_request(std::move(properties));
  if (!cache) return std::unexpected(cache.error());
  auto found = window.element.find_all_descendants(
      platform::Condition::control_type_is(platform::ControlType::Document), *cache);
  // A failed Document search is treated like a window without the page, not as an error.
  if (!found || !*found) return std::optional<PageDocument>{};
  auto documents = all_elements(**found);
  if (!documents) return std::unexpected(documents.error());
  for (const platform::ElementPtr& document : *documents) {
    std::string address = document_address(*document);
    // The first Document whose address passes wins; any later documents are not read.
    if (!is_page(address)) continue;
    PageDocument page{std::move(address), {}};
    auto below = document->find_all_descendants(platform::Condition::always(), *cache);
    if (!below) return std::unexpected(below.error());
    // A null result from the search below still returns the page, with an empty element list.
    if (*below) {
      auto elements = all_elements(**below);
      if (!elements) return std::unexpected(elements.error());
      page.elements = std::move(*elements);
    }
    return std::optional<PageDocument>{std::move(page)};
  }
  return std::optional<PageDocument>{};
}

}  // namespace tovik::detect
