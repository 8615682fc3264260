// Platform workaround: media of content pages plays from a loopback address.
//
// The web view's media engine cannot load <audio>/<video> sources from a custom URI
// scheme (the element fails with error 4, "source not supported"), while fetch() on
// the same scheme works. Checked with WebKitGTK 2.50: the scheme's answer as a stream
// with its length given fails the same way whatever its content type; a loopback http
// address plays, but for a long file only when it honours byte ranges (the engine asks
// for them and gives up on a whole file with 200). The content scheme itself keeps
// ignoring ranges, so media goes to the window's own media listener
// (shell/listen/media_server.h), which answers the router's files with ranges, read in
// pieces: a long video plays with memory that does not grow with its size. Should that
// listener be missing, each media source is fetched on the content scheme and played
// from a blob: address of its bytes, held whole in the web process.
//
// A small user script (media_shim.js), injected only into content-scheme pages (every frame, before
// any page script), gives each element the media address of its content source. It
// covers `src` in markup (on media elements and their <source> children), `src` set
// later by scripts (property or setAttribute) and `new Audio(url)`. Pages keep seeing
// the addresses they gave: `src`, getAttribute("src") and `currentSrc` report the
// content address.
//
// The script only wraps existing DOM members and defines nothing new on the page:
// content pages still reach no command and no application event.
#include <string>

#include "app/paths.h"
#include "shell/gtk/desktop.h"
#include "shell/gtk/desktop_internal.h"
#include "shell/gtk/media_shim.h"  // kMediaShim, generated from media_shim.js

namespace ml {

void install_media_shim(WebKitUserContentManager* manager, const std::string& media_base) {
  const std::string allowed = std::string(kDesktopContentBase) + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  // The base is "http://127.0.0.1:<port>/<hex token>": nothing in it needs quoting.
  const std::string source =
      std::string(kMediaShim) + "('" + kSchemeName + ":', '" + media_base + "');";
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
}

}  // namespace ml
