#pragma once
// The demo content site, made in memory: classes, books and chapters with their
// lesson pages, scripts, style sheets, images and audio, the shared lesson files,
// the three kinds of desktop document that list them with sizes and content hashes,
// and the website's own index page. The same input always gives the same bytes, so
// a restarted server publishes exactly what it published before.
#include <map>
#include <string>
#include <string_view>

namespace ml::demo {

struct DemoFile {
  std::string bytes;
  std::string content_type;
};

struct DemoSite {
  // Every servable path, without a leading "/": the listed files, the documents
  // under "desktop/" and the website pages.
  std::map<std::string, DemoFile> files;
};

// `updated`: the state after the one published update, in which one chapter of one
// book has new content (one file added, one dropped) and the shared files changed.
DemoSite build_demo_site(bool updated);

// The key of the chapter that the update changes.
std::string updated_chapter_key();

// The Content-Type of a path, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace ml::demo
