/*
 * Runs name_to_find over a table of URLs and environments and compares the host and port it
 * returns. Each row brings its own variables, so those of the process running the test have no
 * influence.
 */
#include "base/http/detail/names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace base::http::detail {
namespace {

// One row of the table. A `wanted` of nullopt means that nothing has to be looked up; `what` is
// printed when the row fails.
struct NameCase {
  const char* what;
  const char* url;
  std::map<std::string, std::string> environment;
  std::optional<NameToFind> wanted;
};

// The name libcurl would look up first: the URL's host at its port, or the
// proxy's that libcurl's variables name for it; an address literal needs
// none.
TEST(NameToFind, IsTheHostLibcurlWouldLookUpFirst) {
  // The "xample,pi.example" row holds two endings of "api.example" that do not begin after a dot,
  // so the proxy must still be used. The ", .EXAMPLE" row covers the blank after a comma, the
  // leading dot and the letter case at once.
  const std::vector<NameCase> cases = {
      {"https default port", "https://api.example/v1", {}, NameToFind{"api.example", 443}},
      {"http default port", "http://probe.example/", {}, NameToFind{"probe.example", 80}},
      {"port given", "https://api.example:8443/", {}, NameToFind{"api.example", 8443}},
      {"IPv4 literal", "https://192.0.2.1/", {}, std::nullopt},
      {"IPv6 literal", "https://[2001:db8::1]:443/", {}, std::nullopt},
      {"proxy for https", "https://api.example/", {{"https_proxy", "http://proxy.example:3128"}},
       NameToFind{"proxy.example", 3128}},
      {"upper-case proxy for https", "https://api.example/", {{"HTTPS_PROXY", "proxy.example"}},
       NameToFind{"proxy.example", 1080}},
      {"upper-case proxy for http is not libcurl's", "http://probe.example/", {{"HTTP_PROXY", "proxy.example:3128"}},
       NameToFind{"probe.example", 80}},
      {"all_proxy", "http://probe.example/", {{"all_proxy", "https://proxy.example"}},
       NameToFind{"proxy.example", 443}},
      {"proxy given as an address", "https://api.example/", {{"https_proxy", "http://192.0.2.8:3128"}}, std::nullopt},
      {"no_proxy names the domain", "https://api.example/",
       {{"https_proxy", "http://proxy.example:3128"}, {"no_proxy", "other.test, .EXAMPLE"}},
       NameToFind{"api.example", 443}},
      {"no_proxy is every host", "https://api.example/", {{"https_proxy", "proxy.example"}, {"NO_PROXY", "*"}},
       NameToFind{"api.example", 443}},
      {"no_proxy of another domain", "https://api.example/",
       {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "xample,pi.example"}}, NameToFind{"proxy.example", 3128}},
  };
  for (const auto& c : cases) {
    // Stands in for the process's environment: a variable the row does not list reads as unset.
    const Environment environment = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    // EXPECT_EQ, unlike ASSERT_EQ, lets the remaining rows run after a failure.
    EXPECT_EQ(name_to_find(c.url, environment), c.wanted) << c.what;
  }
}

}  // namespace
}  // namespace base::http::detail
