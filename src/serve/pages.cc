// Page rewriting and the pages the router writes itself.
#include <mutex>
#include <string>
#include <string_view>

#include "core/text.h"
#include "serve/serve.h"

namespace ml {

namespace {

// Fixed bottom-right pill leading to "/" (and from there to the shelf), plus the rule
// that hides the website's own buttons of class mlr-btn. 667 bytes of UTF-8.
constexpr std::string_view kHomeLink =
    "<a href=\"/\" id=\"ml-desktop-home\" style=\"position:fixed;right:16px;bottom:16px;"
    "z-index:2147480000;display:inline-flex;align-items:center;gap:8px;"
    "padding:9px 16px 9px 12px;border-radius:999px;background:#23201c;color:#fff8ea;"
    "font:700 15px/1.2 'Noto Serif Bengali',system-ui,sans-serif;text-decoration:none;"
    "box-shadow:0 8px 24px -8px rgba(0,0,0,.55)\">"
    "<svg width=\"20\" height=\"20\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
    "<path d=\"M4 5.5h6.5a2 2 0 0 1 2 2V19a2 2 0 0 0-2-2H4zM20 5.5h-6.5a2 2 0 0 0-2 2V19a2 2 0 0 "
    "1 2-2H20z\" fill=\"none\" stroke=\"#ffd58a\" stroke-width=\"2\" stroke-linejoin=\"round\"/>"
    "</svg>আমার তাক</a><style>.mlr-btn{display:none!important}</style>";

constexpr std::string_view kExplainStyle =
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#fbf4e6;"
    "color:#23201c;font-family:'Noto Serif Bengali',system-ui,sans-serif}"
    "main{max-width:34rem;padding:2rem;text-align:center;line-height:1.8}"
    "h1{font-size:1.6rem;margin:0 0 .6rem}"
    "a{display:inline-block;margin-top:1rem;background:#0f766e;color:#fff;"
    "padding:.6rem 1.2rem;border-radius:12px;text-decoration:none;font-weight:700}";

// Copies the pieces between matches into a new string in one pass, so inserted text is not
// searched again. `find` must not be empty: the position would never advance and the loop would
// not end.
void replace_all(std::string& text, std::string_view find, std::string_view with) {
  size_t pos = text.find(find);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 64);
  size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(find, from)) {
    out.append(text, from, pos - from);
    out.append(with);
    from = pos + find.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// `text` as a double-quoted script string that stays one string inside a <script>
// element whatever it holds: "<" cannot start "</script>", no line terminator ends it.
std::string script_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      // The two separators, U+2028 and U+2029, differ only in their third byte, which picks the
      // escape. Skipping two bytes here and one in the loop header passes the whole character.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string rewrite_external_urls(std::string_view text) {
  std::string out(text);
  if (out.find("https://") == std::string::npos) return out;
  for (const char* host : {CDN_HOST, FONT_CSS_HOST, FONT_FILE_HOST}) {
    replace_all(out, std::string("https://") + host + "/", std::string("/_ext/") + host + "/");
  }
  return out;
}

std::string inject_home_link(std::string_view html) {
  // The last match is taken, since an earlier "</body>" may be text inside a script. The search is
  // case-sensitive, so a page with only "</BODY>" gets the link at its very end.
  size_t at = html.rfind("</body>");
  if (at == std::string_view::npos) at = html.size();
  std::string out;
  out.reserve(html.size() + kHomeLink.size());
  out.append(html.substr(0, at));
  out.append(kHomeLink);
  out.append(html.substr(at));
  return out;
}

// Title and paragraph are inserted as markup, the title twice, so callers must pass text that is
// already valid HTML; the router passes its own wording. The home address comes from outside this
// function and is escaped where it enters the link.
std::string explain_page(const RouterContext& router, std::string_view title,
                         std::string_view paragraph) {
  const std::string home = app_home(router);
  std::string page;
  page.reserve(1500 + paragraph.size());
  page += "<!doctype html><html lang=\"bn\"><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  page += title;
  page += "</title>\n<style>";
  page += kExplainStyle;
  page += "</style>\n<link rel=\"stylesheet\" href=\"/_ext/";
  page += FONT_CSS_HOST;
  page += "/css2?family=Noto+Serif+Bengali:wght@400;500;600;700;800&display=swap\"></head>\n";
  page += "<body><main><h1>";
  page += title;
  page += "</h1>";
  page += paragraph;
  page += "<a href=\"" + html_escape(home) + "#shelf\">আমার তাকে ফিরে যাও</a>";
  page += "</main></body></html>";
  return page;
}

// Takes the same mutex as app_home, so a reader on another thread sees either the old address or
// the new one, never a half-written string.
void store_app_home(AppHome& home, std::string url) {
  std::lock_guard<std::mutex> l(home.mutex);
  home.url = std::move(url);
}

// The address is copied under the lock and returned by value, so no caller holds a reference into
// shared state. A null `home` and an empty address both lead to `pages_origin` + "/index.html".
std::string app_home(const RouterContext& router) {
  std::string home;
  if (router.home) {
    std::lock_guard<std::mutex> l(router.home->mutex);
    home = router.home->url;
  }
  return home.empty() ? router.pages_origin + "/index.html" : home;
}

// The choice is made by script in the browser because a fragment is not sent with a request.
// "#class-6/bangla-6" leads to `home` + "#book/class-6__bangla-6", any fragment that does not
// match to `home` + "#shelf". location.replace leaves no history entry, so the Back button does
// not land on this page and bounce forward again.
std::string index_redirect_page(std::string_view home) {
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><script>"
      "var m=location.hash.match(/^#class-(\\d+)\\/([a-z0-9-]+)/);location.replace(";
  // Goes through script_string so that a quote or "</script>" in the address cannot end the string
  // or the element.
  page += script_string(home);
  // The parentheses are needed: in JavaScript "+" binds tighter than "?:", so without them the
  // joined string would be the condition and the address would be lost.
  page += " + (m ? \"#book/class-\" + m[1] + \"__\" + m[2] : \"#shelf\"))</script>";
  return page;
}

}  // namespace ml
