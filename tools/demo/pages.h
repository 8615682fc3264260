#pragma once
// The texts and media of the demo site: lesson pages with their scripts, style
// sheets, figures and narration, covers, the shared lesson files and the website's
// index page. Pure functions of their inputs.
#include <string>
#include <vector>

namespace ml::demo {

struct LessonText {
  std::string class_label;
  std::string book_title;
  std::string label;          // "প্রথম অধ্যায়"
  std::string title;          // the chapter's title
  std::string color;          // the book's accent colour
  std::vector<std::string> options;  // quiz answers; `answer` indexes the right one
  int answer = 0;
  int n = 1;
  bool english = false;
  bool outside = false;       // loads a library and a font from the outside hosts
  bool revised = false;       // the published update's version of the page
};

std::string lesson_page(const LessonText& t);
std::string practice_page(const LessonText& t);
std::string lesson_script(const LessonText& t);
std::string lesson_style(const LessonText& t);
std::string figure_svg(const LessonText& t);
std::string cover_svg(const std::string& title, const std::string& class_label,
                      const std::string& color);
// A short mono tone, a valid PCM WAV file.
std::string narration_wav(int n);

std::string shared_style(bool revised, bool with_font);
std::string shared_script();
std::string logo_svg();

// The outside files lesson pages may load by absolute URL.
std::string outside_library_url();
std::string outside_font_css_url();

}  // namespace ml::demo
