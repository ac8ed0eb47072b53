// Measures the mail HTML sanitiser on a large generated newsletter (nested layout tables,
// inline styles, colour attributes, tracking links, remote images, conditional comments and a
// style block): the sanitiser alone, and the whole per-message chain the renderer runs (style
// extraction, sanitising, the CSS filter and the dark-mode attribute rules). Prints MB/s of
// input HTML, the median of several runs. main.cpp of this folder calls it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/corpus.h"
#include "core/content/render/css.h"
#include "core/content/render/dark.h"
#include "core/content/render/sanitise.h"

namespace {

using Clock = std::chrono::steady_clock;

// In units of 1,000,000 bytes per second, as median_mbps computes them. Only the sanitiser alone
// is held to it, not the whole chain.
constexpr double kTargetMBps = 20;
// An odd number leaves a true middle value: the fourth of seven.
constexpr int kRuns = 7;

// Builds the page as a fixed head, as many story rows as it takes to reach `at_least` bytes, and a
// footer. The text depends on nothing but the size asked for, so runs are comparable. The result
// overshoots by up to one row plus the footer; asking for 0 gives the head and footer with no
// rows.
std::string newsletter(std::size_t at_least) {
  static const char* kColours[] = {"#ffffff", "#f4f4f4", "#333333", "#1a73e8", "#fff8e1"};
  // Kept out of fmt::format because the braces of its CSS would be read as placeholders. The two
  // tables opened here stay open for the rows and are closed by the footer.
  std::string html =
      R"(<!DOCTYPE html><html xmlns:o="urn:schemas-microsoft-com:office:office"><head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8"><meta name="viewport" content="width=device-width">
<title>Weekly digest</title>
<style type="text/css">
body{margin:0;padding:0;background:#f4f4f4;color:#333333;font-family:Helvetica,Arial,sans-serif}
table{border-collapse:collapse} td{font-size:14px;line-height:20px} a{color:#1a73e8;text-decoration:none}
.button{background-color:#1a73e8;color:#ffffff;padding:10px 18px;border-radius:4px}
@media only screen and (max-width:600px){.container{width:100% !important} .hide{display:none !important}}
</style>
<!--[if mso]><style>td{font-family:Arial}</style><![endif]--></head>
<body bgcolor="#f4f4f4"><center><table width="100%" cellpadding="0" cellspacing="0" border="0" bgcolor="#f4f4f4"><tr><td align="center">
<table class="container" width="600" cellpadding="0" cellspacing="0" border="0" bgcolor="#ffffff" style="max-width:600px;margin:0 auto">
)";
  for (int i = 0; html.size() < at_least; ++i) {
    // The modulus has to match the number of colours in the array above.
    const char* bg = kColours[i % 5];
    // The colour goes into both the style and the bgcolor attribute, the index into links, image
    // and headline, and the reading time cycles through 2 to 10. Row 13 gets colour 3, #1a73e8,
    // and 2 + 13 % 9 = 6 minutes.
    html += fmt::format(
        R"(<tr><td style="padding:24px 32px;background-color:{0};border-bottom:1px solid #e0e0e0" bgcolor="{0}">
<table width="100%" cellpadding="0" cellspacing="0" border="0"><tr>
<td width="120" valign="top"><a href="https://click.example.com/t/{1}?u=8f2a&amp;m=77&amp;l=img" target="_blank"><img src="https://cdn.example.com/news/{1}/thumb.jpg" width="120" height="80" alt="Story {1}" border="0" style="display:block;border:0;outline:none"></a></td>
<td style="padding-left:16px" valign="top"><h2 style="margin:0 0 8px;font-size:18px;color:#111111">Headline number {1}: what changed this week &amp; why it matters</h2>
<p style="margin:0 0 12px;color:#555555">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua.&nbsp;Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.</p>
<font face="Arial" color="#333333" size="2"><span style="font-weight:bold">Read time:</span> {2} min &middot; <a href="https://click.example.com/t/{1}?l=more" style="color:#1a73e8;text-decoration:underline">Read more&nbsp;&rarr;</a></font><o:p></o:p>
<!--[if mso]><v:roundrect href="https://click.example.com/t/{1}" style="height:36px;width:140px" fillcolor="#1a73e8"><w:anchorlock/></v:roundrect><![endif]-->
</td></tr></table></td></tr>
)",
        bg, i, 2 + i % 9);
  }
  html +=
      R"(<tr><td align="center" style="padding:24px;font-size:12px;color:#999999">You are receiving this because you subscribed. <a href="https://example.com/unsubscribe?u=8f2a">Unsubscribe</a><img src="https://track.example.com/open.gif?u=8f2a" width="1" height="1" alt=""></td></tr>
</table></td></tr></table></center></body></html>)";
  return html;
}

// Calls `run` kRuns times and returns the median rate. `bytes` is the input handled by one call,
// whatever the size of its output: 4,200,000 bytes in 0.1 s count as 42 MB/s.
template <typename F>
double median_mbps(std::size_t bytes, F&& run) {
  std::vector<double> rates;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    run();
    // A duration without a stated period is in seconds, which the rate below relies on.
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(static_cast<double>(bytes) / 1e6 / s);
  }
  return vorel::bench::median(rates);
}

}  // namespace

namespace vorel::bench {

// The name, namespace and parameters must match the weak declaration in main.cpp; otherwise the
// program still links but reports that no measurement is built in.
void sanitiser_throughput(int, char**) {
  // 4 << 20 is 4,194,304 bytes, which prints as about 4.2 MB because the output divides by 1e6.
  const std::string html = newsletter(4 << 20);
  // Built once outside the timed calls, so neither figure includes its construction.
  const auto sanitizer = vorel::render::sanitizer();
  const auto [body, styles] = vorel::render::extract_styles(html);
  std::size_t out_size = 0;
  // The styles were taken out beforehand, so only the cleaning is timed, yet the rate is taken
  // over the full page. That gives both figures the same base.
  double alone = median_mbps(html.size(), [&] { out_size = sanitizer.clean(body).size(); });
  // Here the extraction is repeated inside the timed call, as part of the work per message.
  double chain = median_mbps(html.size(), [&] {
    auto [rest, sheets] = vorel::render::extract_styles(html);
    std::string clean = sanitizer.clean(rest);
    std::string css;
    for (const std::string& s : sheets) css += vorel::render::filter_css(s, "#m12345");
    // The dark rules are derived from the cleaned HTML, so this has to follow the sanitising. They
    // carry the same scope as the filtered sheets.
    css += vorel::render::dark_attribute_rules(clean, "#m12345");
    out_size = clean.size() + css.size();
  });
  // The verdict compares the unrounded rate: 19.96 prints as 20.0 but still reads BELOW TARGET,
  // while exactly 20 passes.
  std::printf("sanitiser: %.1f MB of newsletter HTML, %.1f MB/s (target >= %.0f MB/s) %s\n",
              static_cast<double>(html.size()) / 1e6, alone, kTargetMBps,
              alone >= kTargetMBps ? "ok" : "BELOW TARGET");
  // The byte count is that of the last chain run, HTML and CSS together, which has overwritten the
  // sanitiser's own.
  std::printf(
      "message chain (styles, sanitiser, CSS filter, dark rules): %.1f MB/s, %zu bytes out\n",
      chain, out_size);
}

}  // namespace vorel::bench
