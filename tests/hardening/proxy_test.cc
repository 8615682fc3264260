// The whole application behind an HTTPS proxy: the catalogue and a whole job go
// through the proxy's tunnel, as they do on a school or office network.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture/connect_proxy.h"
#include "hardening/hardening.h"

namespace ml::hardening {
namespace {

TEST(BehindAProxy, catalogueAndJobGoThroughTheTunnel) {
  Sandbox s(true);
  Docs d;
  d.shared["files"] = Json::array({s.serve_file("shared/a.css", "a{}")});
  d.book["chapters"]["k1"] = Json::array({s.serve_file("book/k1/lesson/intro.html", "<p>one</p>")});
  d.publish(s);

  fixture::ConnectProxy proxy;
  for (const char* name : {"no_proxy", "NO_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto manifest = dispatch(*s.app, "manifest", Json::object());
  auto done = s.run_job(Json{{"books", {"class-9__b"}}, {"chapters", nullptr}}, 60s);
  ::unsetenv("https_proxy");

  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ((*manifest)["online"], true);
  EXPECT_EQ((*manifest)["manifest"], d.manifest);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
  EXPECT_EQ(read_file(s.site / "book/k1/lesson/intro.html"), "<p>one</p>");
  EXPECT_GE(proxy.tunnels(), 1);
}

}  // namespace
}  // namespace ml::hardening
