// pvrsim's --web option as a user meets it on every build: bad addresses are
// refused before the box starts, and a build without the web view (the MIPS
// cross builds) says so instead of starting without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box.h"

namespace vorn::test {
namespace {

TEST(WebOption, RefusedWithTheReasonAndExitTwo) {
    if (!canMakeNamespaces()) {
        GTEST_SKIP() << "needs network namespaces (root)";
    }
    Lan lan;
    int host = lan.addHost();
    struct Case {
        std::string value;
        std::string message;
    };
#ifdef VORN_HAVE_WEB
    const std::vector<Case> cases = {
        {"0", "PORT 1 to 65535"},
        {"65536", "PORT 1 to 65535"},
        {"127.0.0.1:", "PORT 1 to 65535"},
        {"localhost:8080", "localhost is not an IPv4 address"},
        {"127.0.0.1:80x", "PORT 1 to 65535"},
    };
#else
    const std::vector<Case> cases = {
        {"8080", "built without the web view"},
        {"127.0.0.1:8080", "built without the web view"},
    };
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Box box(lan, host, {{}, {"--web", c.value}, ""});
        EXPECT_EQ(box.waitExit(), 2);
        EXPECT_NE(box.console().find("pvrsim: --web"), std::string::npos) << box.console();
        EXPECT_NE(box.console().find(c.message), std::string::npos) << box.console();
    }
}

}  // namespace
}  // namespace vorn::test
