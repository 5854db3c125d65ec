/*
 * Builds the result page for one recording as a single HTML string. The newest stop body supplies
 * the duration, stop reason and audio gaps. Signals and posted frame queries become timed events,
 * which are sorted together. Each event is drawn both as a mark on a time-line lane and as a row
 * of a table. Positions are percentages of a span that is stretched to cover every event and gap.
 * Texts from the recording pass through html_escape; only Event::detail is stored already escaped.
 */
#include "support/test_server/result_page_html.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_server/api_routes.h"

namespace zolvik::test {

namespace {

using nlohmann::json;

// Placed inside the page's own style element, so the page fetches no stylesheet; the lane, mark,
// frame and gap classes are the ones the time line below writes.
constexpr const char* kStyle = R"(
:root{--ink:#1d1d1f;--ink2:#6e6e73;--line:#e3e3e8;--red:#ff3b30;--bg:#f5f5f7}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);background:var(--bg)}
header{display:flex;align-items:center;gap:12px;padding:18px 32px;background:#fff;border-bottom:1px solid var(--line)}
.dot{width:14px;height:14px;border-radius:50%;background:var(--red)}
header h1{font-size:18px;margin:0}
header .id{color:var(--ink2);font-family:ui-monospace,monospace;font-size:13px}
main{max-width:1040px;margin:24px auto;padding:0 24px}
.card{background:#fff;border:1px solid var(--line);border-radius:14px;padding:20px;margin-bottom:20px}
video{width:100%;border-radius:10px;background:#000;display:block}
.facts{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:14px}
.fact b{display:block;font-size:12px;color:var(--ink2);font-weight:600;text-transform:uppercase;letter-spacing:.04em}
.fact span{font-size:20px}
h2{font-size:15px;margin:0 0 12px}
audio{width:100%}
.lane{position:relative;height:26px;margin:6px 0 6px 120px;background:var(--bg);border-radius:6px}
.lane i{position:absolute;left:-120px;top:4px;font-style:normal;font-size:12px;color:var(--ink2)}
.mark{position:absolute;top:4px;width:4px;height:18px;margin-left:-2px;border-radius:2px;background:#0a84ff}
.mark.frame{background:#30b158}
.gap{position:absolute;top:4px;height:18px;background:var(--red);opacity:.6;border-radius:3px}
.scale{display:flex;justify-content:space-between;margin-left:120px;font-size:12px;color:var(--ink2)}
table{width:100%;border-collapse:collapse;font-size:13px}
td,th{text-align:left;padding:6px 8px;border-top:1px solid var(--line);vertical-align:top}
th{color:var(--ink2);font-weight:600}
td code{font-size:12px;word-break:break-all}
td img{max-width:160px;border-radius:4px;display:block}
.muted{color:var(--ink2)}
)";

// One point on the time line, either a screen-change signal or a posted frame; `frame` picks the
// lane it is drawn on and `detail` goes into the table unescaped.
struct Event {
    std::uint64_t t_ms = 0;
    std::string what;
    std::string detail;  // already HTML
    bool frame = false;
};

// Formats milliseconds as minutes:seconds.millis with no hour part; for example 75123 gives
// 1:15.123, since 75123 / 60000 = 1, 75 % 60 = 15 and the remainder is 123.
std::string clock(std::uint64_t ms) {
    return fmt::format("{}:{:02}.{:03}", ms / 60000, ms / 1000 % 60, ms % 1000);
}

// Accepts a JSON integer only when it is non-negative, whether it is stored signed or unsigned;
// floats, strings and negative numbers give nothing, so callers fall back to their defaults.
std::optional<std::uint64_t> unsigned_of(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Returns the raw, still percent-encoded value of the first pair for `key` in an &-separated
// query; for "tMs=40&reason=tick" and key "reason" it gives "tick", and a bare "reason" with no
// '=' does not match.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(start, end - start);
        if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// Gives the position of `t_ms` along `span_ms` as a percentage with three decimals. Times past the
// span are clamped to 100, and a zero span divides by 1. So 500 of 2000 gives 25.000, and any time
// with span 0 gives 0.000.
std::string percent(std::uint64_t t_ms, std::uint64_t span_ms) {
    return fmt::format("{:.3f}", 100.0 * double(std::min(t_ms, span_ms)) / double(std::max<std::uint64_t>(span_ms, 1)));
}

}  // namespace

// Replaces the five characters that can end HTML text or a quoted attribute value; every other
// byte is copied unchanged, so multi-byte UTF-8 passes through intact.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string result_page_html(const FakeRecording& rec) {
    const std::string id = html_escape(rec.id);
    // Only the newest stop body counts; with none, `stop` is an empty object and every lookup
    // below falls back to its default.
    json stop = rec.stop_bodies.empty() ? json::object() : json::parse(rec.stop_bodies.back().dump());
    const auto duration_ms = stop.contains("durationMs") ? unsigned_of(stop["durationMs"]) : std::nullopt;
    // Key 0 is the initialization segment, so it is left out of the media count: keys {0,1,2} give
    // 2, and so do keys {1,2}.
    const std::size_t media_segments = rec.segments.empty() ? 0 : rec.segments.size() - rec.segments.count(0);

    std::vector<Event> events;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    // A gap is skipped when it is not an object, lacks either bound, has a non-integer bound, or
    // ends before it starts.
    if (stop.contains("audioGaps") && stop["audioGaps"].is_array())
        for (const auto& gap : stop["audioGaps"]) {
            auto from = gap.is_object() && gap.contains("fromMs") ? unsigned_of(gap["fromMs"]) : std::nullopt;
            auto to = gap.is_object() && gap.contains("toMs") ? unsigned_of(gap["toMs"]) : std::nullopt;
            if (from && to && *to >= *from) gaps.emplace_back(*from, *to);
        }
    for (const auto& text : rec.signals) {
        // Parsing here does not throw. Text that is not a JSON object keeps the defaults: time 0,
        // kind "screen change", and the whole escaped text as the detail.
        auto signal = json::parse(text, nullptr, false);
        Event event{0, "screen change", "<code>" + html_escape(text) + "</code>"};
        if (signal.is_object()) {
            event.t_ms = signal.contains("tMs") ? unsigned_of(signal["tMs"]).value_or(0) : 0;
            if (signal.contains("kind") && signal["kind"].is_string()) event.what = signal["kind"].get<std::string>();
            if (signal.contains("payload")) event.detail = "<code>" + html_escape(signal["payload"].dump()) + "</code>";
        }
        events.push_back(std::move(event));
    }
    for (std::size_t i = 0; i < rec.frames.size(); ++i) {
        const auto& query = rec.frames[i];
        Event event{0, "frame", {}, true};
        // Only plain digit strings shorter than 19 characters are converted, so std::stoull can
        // neither throw nor overflow; any other value leaves the frame at time 0.
        if (auto t = query_value(query, "tMs"); t && !t->empty() && t->size() < 19 &&
                                                t->find_first_not_of("0123456789") == std::string::npos)
            event.t_ms = std::stoull(*t);
        event.what = "frame (" + query_value(query, "reason").value_or("?") + ")";
        event.detail = html_escape(query_value(query, "width").value_or("?") + " x " + query_value(query, "height").value_or("?"));
        // The thumbnail index is the frame's position in `rec.frames`, and the frames route looks
        // it up in `frame_images` by that same index.
        if (i < rec.frame_images.size() && !rec.frame_images[i].empty())
            event.detail = fmt::format("<img src=\"/r/{}/frames/{}.jpg\" alt=\"frame {}\">", id, i, i) + event.detail;
        events.push_back(std::move(event));
    }
    // The sort is stable, so events with equal times keep their order: signals before frames, each
    // in arrival order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t_ms < b.t_ms; });

    // Without a stop duration, the span counts 1000 ms per media segment. It then grows to the
    // latest event time and the latest gap end, so percent() never clamps a mark.
    std::uint64_t span = duration_ms.value_or(media_segments * 1000);
    for (const auto& event : events) span = std::max(span, event.t_ms);
    for (const auto& gap : gaps) span = std::max(span, gap.second);

    // Checked in this order: a cancelled recording reads "cancelled" even if it was committed, and
    // a stop call without a commit reads as segments missing.
    std::string status = rec.cancelled ? "cancelled" : rec.committed ? "complete" : rec.stop_bodies.empty() ? "recording or unfinished" : "stopped, segments missing";
    std::string gap_text = gaps.empty() ? "none" : std::to_string(gaps.size());

    std::string out;
    out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
    out += fmt::format("<title>Zolvik recording {}</title><style>{}</style></head><body>", id, kStyle);
    out += fmt::format("<header><div class=\"dot\"></div><h1>Zolvik recording</h1><span class=\"id\">{}</span></header><main>", id);

    out += "<section class=\"card\">";
    // The video element appears only once segment 0 exists, matching the condition under which the
    // video route stops answering 404.
    if (rec.segments.count(0))
        out += fmt::format("<video controls preload=\"metadata\" src=\"/r/{}/video.mp4\"></video>", id);
    else
        out += "<p class=\"muted\">No video has arrived for this recording yet.</p>";
    out += "</section>";

    out += "<section class=\"card facts\">";
    auto fact = [&](const std::string& name, const std::string& value) {
        out += fmt::format("<div class=\"fact\"><b>{}</b><span>{}</span></div>", name, html_escape(value));
    };
    fact("Duration", duration_ms ? fmt::format("{:.1f} s", double(*duration_ms) / 1000) : "not stopped");
    fact("Segments", std::to_string(media_segments));
    fact("Stop reason", stop.contains("reason") && stop["reason"].is_string() ? stop["reason"].get<std::string>() : "none yet");
    fact("Audio gaps", gap_text);
    fact("Status", status);
    out += "</section>";

    out += "<section class=\"card\"><h2>Relay audio</h2>";
    if (rec.relay_frames.empty())
        out += "<p class=\"muted\">The live relay received no audio for this recording.</p>";
    else
        out += fmt::format("<audio controls preload=\"metadata\" src=\"/r/{}/audio.wav\"></audio>", id);
    out += "</section>";

    out += "<section class=\"card\"><h2>Time line</h2>";
    out += "<div class=\"lane\"><i>Screen changes</i>";
    for (const auto& event : events)
        if (!event.frame)
            out += fmt::format("<span class=\"mark\" style=\"left:{}%\" title=\"{} {}\"></span>", percent(event.t_ms, span),
                               clock(event.t_ms), html_escape(event.what));
    out += "</div><div class=\"lane\"><i>Frames</i>";
    for (const auto& event : events)
        if (event.frame)
            out += fmt::format("<span class=\"mark frame\" style=\"left:{}%\" title=\"{} {}\"></span>", percent(event.t_ms, span),
                               clock(event.t_ms), html_escape(event.what));
    out += "</div><div class=\"lane\"><i>Audio gaps</i>";
    for (const auto& [from, to] : gaps)
        out += fmt::format("<span class=\"gap\" style=\"left:{}%;width:{:.3f}%\" title=\"{} to {}\"></span>", percent(from, span),
                           100.0 * double(to - from) / double(std::max<std::uint64_t>(span, 1)), clock(from), clock(to));
    out += fmt::format("</div><div class=\"scale\"><span>0:00.000</span><span>{}</span></div>", clock(span));
    if (events.empty()) {
        out += "<p class=\"muted\">No screen changes or frames were posted.</p>";
    } else {
        out += "<table><tr><th>At</th><th>What</th><th>Detail</th></tr>";
        for (const auto& event : events)
            out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>", clock(event.t_ms), html_escape(event.what), event.detail);
        out += "</table>";
    }
    out += "</section></main></body></html>";
    return out;
}

}  // namespace zolvik::test
