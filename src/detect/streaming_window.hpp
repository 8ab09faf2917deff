// The opening that the streaming-player readers share: which top-level windows they look into
// (visible, titled, passing the reader's title test, for some readers a browser's) and how they
// get the window's accessibility element, plus reading a page address from a document element.
// Depends only on the platform layer's window and accessibility interfaces.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace tovik::detect {

// The browsers whose pages the Netflix and MovieBox readers read (lower-cased file names): the
// Windows executables, then the same browsers' Linux executables, then the Firefox family's on
// Linux (Firefox is most Linux desktops' browser, and its tree shows the pages as well).
inline constexpr std::array<std::string_view, 21> kReaderBrowserExecutables = {
    "msedge.exe", "chrome.exe", "brave.exe", "vivaldi.exe", "opera.exe", "chromium.exe",
    "msedge", "chrome", "google-chrome", "brave", "brave-browser", "vivaldi", "vivaldi-bin", "opera",
    "chromium", "chromium-browser",
    "firefox", "firefox-esr", "librewolf", "waterfox", "floorp"};

// Whether a window title is a browser's title of a page titled `page`: the page alone, or the
// page with the browser's name after " - " (the Chromium family) or after an em dash between
// blanks (the Firefox family).
bool is_page_window_title(std::string_view title, std::string_view page);

// The lower-cased file name of an executable path ("C:\\...\\MSEdge.exe" -> "msedge.exe").
std::string executable_file_name(std::string_view path);

// The value of a document element's value pattern, or "" when it cannot be read.
std::string document_address(platform::Element& document);

// Every element a search found, in order; counting or fetching one failing gives its error.
platform::Result<std::vector<platform::ElementPtr>> all_elements(platform::ElementArray& found);

// What a reader does after one window.
enum class WindowVerdict { Next, Stop };

// One window that passed the opening, with the automation object and the window's element.
struct ReaderWindow {
  platform::WindowHandle handle = 0;
  const std::string& title;
  platform::Automation& automation;
  platform::Element& element;
};

struct ReaderWindowTest {
  std::function<bool(std::string_view title)> title_test;
  bool browsers_only = false;
};

// A page of a reader window: its document's address and every element below the document.
struct PageDocument {
  std::string address;
  std::vector<platform::ElementPtr> elements;
};

// Looks in `window` for the first Document whose address passes `is_page` and reads everything
// below it with a cache of `properties`. None when the window shows no such page (the reader
// goes on with the next window); an error text when a read failed (the reader stops).
std::expected<std::optional<PageDocument>, std::string> read_page_document(
    ReaderWindow& window, std::vector<platform::Property> properties,
    const std::function<bool(std::string_view address)>& is_page);

// Enumerates the windows and makes the automation object (either failing gives its error
// text), then calls `visit` for each window that passes, in enumeration order, until it says
// Stop. Windows whose title, executable or element cannot be read are passed over; when no
// window said Stop and one of them had no accessibility tree at all, the outcome is the error
// text that says why. Once the scan's time for tree reads has run out, no further window is
// read and the outcome is the text that says so.
std::expected<void, std::string> for_each_reader_window(
    const platform::Desktop& desktop, const ReaderWindowTest& test,
    const std::function<WindowVerdict(ReaderWindow&)>& visit);

}  // namespace tovik::detect
