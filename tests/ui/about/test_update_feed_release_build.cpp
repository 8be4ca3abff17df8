// The update feed's address rules as a release build (one without the tests)
// compiles them: update_feed.cpp built again here without the loopback
// allowance of the test builds.

#include "ui/about/update_feed.h"

#include <gtest/gtest.h>

#include <vector>

using namespace software_update;

namespace {

TEST(UpdateFeedInAReleaseBuild, PlainHttpIsRefusedEvenToTheLoopbackAndHttpsIsFetched) {
    EXPECT_FALSE(allowsLoopbackHttp());
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{{"https://murmela.app/feed.json", true},
                                           {"https://127.0.0.1/feed.json", true},
                                           {"http://127.0.0.1:8080/feed.json", false},
                                           {"http://localhost/feed.json", false},
                                           {"http://[::1]:99/feed.json", false},
                                           {"http://murmela.app/feed.json", false}})
        EXPECT_EQ(isAllowedUpdateURL(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
}

}  // namespace
