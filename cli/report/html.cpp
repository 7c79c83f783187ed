/*
 * Builds the collection report page as one string from the figures in an Aggregator. render_html
 * writes the head and then appends the sections in reading order; the section helpers return
 * finished markup, put together from smaller helpers that make cells, cards, bars and notes. The
 * format rows are sorted once and that one list feeds the charts, the format table and the file
 * lists, so their order and their links agree. Text from the results is escaped once, where it
 * enters the markup, while numbers are written both for the reader and, in data attributes, as
 * plain digits the inline script can sort by.
 */
#include "html.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace magpie::report {
namespace {

constexpr size_t kTopFormats = 12;  // bars before the rest are summed as "other"

// Goes into the page's style element unescaped, so it must not contain a closing style tag. The
// sort arrows are drawn from the aria-sort attribute, which formats_section sets at first and the
// script moves on a click. The print rules lift the height limit of .scroll so that long tables
// are printed whole.
const char kStyle[] = R"css(
:root{--ink:#1d232b;--muted:#5b6672;--line:#d9dee4;--bg:#f6f7f9;--card:#fff;--accent:#2f6fb3}
*{box-sizing:border-box}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:var(--bg);margin:0}
header{background:#22303f;color:#fff;padding:18px 28px}
header h1{margin:0 0 4px;font-size:22px;font-weight:600}
header p{margin:0;color:#c9d3dd;font-size:13px}
main{padding:18px 28px;max-width:1400px}
section{margin:0 0 26px}
h2{font-size:17px;margin:0 0 10px;font-weight:600}
.totals{display:grid;grid-template-columns:repeat(auto-fill,minmax(128px,1fr));gap:10px}
.total{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:10px 12px;text-decoration:none;color:inherit}
.total b{display:block;font-size:22px;font-weight:600}
.total span{color:var(--muted);font-size:12px;text-transform:uppercase;letter-spacing:.04em}
.total.warn b{color:#b3541e}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(470px,1fr));gap:12px}
figure{background:var(--card);border:1px solid var(--line);border-radius:6px;margin:0;padding:10px 12px}
figcaption{font-weight:600;margin-bottom:6px}
svg text{font:12px system-ui,"DejaVu Sans",sans-serif;fill:var(--ink)}
svg .value{fill:var(--muted)}
.empty-chart{color:var(--muted);font-style:italic}
table{border-collapse:collapse;width:100%;background:var(--card);border:1px solid var(--line)}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid var(--line);vertical-align:top}
th{background:#eef1f4;cursor:pointer;user-select:none;white-space:nowrap;font-weight:600}
th[aria-sort=ascending]::after{content:" ▲"}
th[aria-sort=descending]::after{content:" ▼"}
td.when{white-space:nowrap}
td.num,th.num{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
td.path{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12px;word-break:break-all}
.filter{margin:0 0 6px;padding:5px 8px;width:320px;max-width:100%;border:1px solid var(--line);border-radius:4px}
.note{color:var(--muted);font-size:12px;margin:4px 0}
details{background:var(--card);border:1px solid var(--line);border-radius:4px;margin:0 0 4px;padding:4px 10px}
details summary{cursor:pointer}
details ul{margin:4px 0;padding-left:18px;font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12px;word-break:break-all}
.scroll{max-height:480px;overflow:auto}
@media print{body{background:#fff}header{background:#fff;color:#000}header p{color:#333}.filter{display:none}
.scroll{max-height:none;overflow:visible}th{cursor:auto}figure,.total,table{break-inside:avoid}}
)css";

// Sorting by a click on a column head (numbers by their data-v), a text
// filter over each table, and file lists opened when linked to or printed.
const char kScript[] = R"js(
(function(){
function key(td){return td.hasAttribute('data-v')?parseFloat(td.getAttribute('data-v')):td.textContent.toLowerCase();}
document.querySelectorAll('table.sortable').forEach(function(t){
  t.querySelectorAll('th').forEach(function(th,i){
    th.addEventListener('click',function(){
      var asc=th.getAttribute('aria-sort')!=='ascending';
      t.querySelectorAll('th').forEach(function(h){h.removeAttribute('aria-sort');});
      th.setAttribute('aria-sort',asc?'ascending':'descending');
      var body=t.tBodies[0],rows=Array.prototype.slice.call(body.rows);
      rows.sort(function(a,b){var x=key(a.cells[i]),y=key(b.cells[i]);return (x<y?-1:x>y?1:0)*(asc?1:-1);});
      rows.forEach(function(r){body.appendChild(r);});
    });
  });
});
document.querySelectorAll('input.filter').forEach(function(inp){
  var t=document.getElementById(inp.getAttribute('data-table'));
  inp.addEventListener('input',function(){
    var q=inp.value.toLowerCase();
    Array.prototype.forEach.call(t.tBodies[0].rows,function(r){r.hidden=q!==''&&r.textContent.toLowerCase().indexOf(q)<0;});
  });
});
function openTarget(){var d=location.hash&&document.getElementById(location.hash.slice(1));if(d&&d.tagName==='DETAILS')d.open=true;}
window.addEventListener('hashchange',openTarget);openTarget();
window.addEventListener('beforeprint',function(){document.querySelectorAll('details').forEach(function(d){d.open=true;});});
})();
)js";

// Picked by a bar's position, modulo the size of the array, so a thirteenth bar takes the first
// colour again. A colour therefore doesn't follow a format from one chart to the next.
const char* const kPalette[] = {"#2f6fb3", "#3d9970", "#d9822b", "#8e5ea2", "#c23b5a", "#3aa6b9",
                                "#9c8d2f", "#6b7a8f", "#e0a526", "#5d8a3a", "#b35c9e", "#4b5bbf"};

// Works in one pass over the input, so the ampersands it writes are not escaped again; calling it
// twice on the same text would show the entities to the reader. Both kinds of quote are replaced,
// which makes the result fit for quoted attributes as well as element content. Bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Text from the results as the page shows it: control characters made
// visible, stray bytes as U+FFFD (the page is UTF-8), markup escaped.
std::string text(const std::string& s) { return escape(render::replace_invalid_utf8(render::printable(s))); }

// A comma goes before a digit when the number of digits still to come, that one included, is a
// multiple of three: in 1234567 that holds at index 1 (six left) and index 4 (three left), giving
// 1,234,567. The test on i keeps 123 from starting with a comma.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Divides by 1024 until the value drops below it or the units run out: 1536 becomes "1.5 KiB", and
// the largest 64-bit values stay in PiB with a large number in front. Below 1024 the integer
// itself is printed, without a decimal.
std::string human_bytes(uint64_t n) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
    return buf;
}

// The plain number in data-v is what the script sorts by. The visible text wouldn't do, as
// parseFloat stops at the comma and reads "1,234" as 1. The attribute can go unquoted because it
// holds only digits.
std::string num_cell(uint64_t n) { return "<td class=num data-v=" + std::to_string(n) + ">" + grouped(n) + "</td>"; }
std::string bytes_cell(std::optional<uint64_t> n) {
    // An unknown size shows as a blank cell but still carries a number, so the column compares
    // numbers throughout. With -1 it sorts below a file of zero bytes and stays distinct from it.
    if (!n) return "<td class=num data-v=-1></td>";
    return "<td class=num data-v=" + std::to_string(*n) + " title=\"" + grouped(*n) + " bytes\">" + human_bytes(*n) +
           "</td>";
}

// One row of a chart. The label is kept as raw text, since bar_chart shortens it and escapes it
// when drawing; a label escaped beforehand would come out escaped twice.
struct Bar {
    std::string label;
    uint64_t value;
    bool rest = false;  // the bar that sums what the chart leaves out
};

// Lengths are in bytes, not characters, and max must be at least 1. With max 31, a string of 31
// bytes is returned whole, while one of 40 is cut to at most 30 bytes plus the ellipsis. The byte
// at cut is the first one dropped; if it continues a UTF-8 character, the cut moves back to where
// that character starts, so no half character is left.
std::string shorten(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    size_t cut = max - 1;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    return s.substr(0, cut) + "…";
}

// A horizontal bar chart; every bar carries its label and value as text and
// its full label as a tooltip.
std::string bar_chart(const std::string& id, const std::string& caption, const std::vector<Bar>& bars, bool bytes) {
    std::string out = "<figure><figcaption>" + escape(caption) + "</figcaption>";
    uint64_t max = 0;
    for (const Bar& b : bars) max = std::max(max, b.value);
    // A chart whose bars are all zero gets the same note as one with no bars, instead of a column
    // of labels with nothing beside them. No svg element, and so no element with this id, is
    // written then.
    if (bars.empty() || max == 0) return out + "<p class=empty-chart>nothing recorded</p></figure>";
    // Units of the viewBox, which the browser scales to the width of the figure. Labels end at
    // 209, bars run from 215 to at most 385, and a value starts 5 after its bar, so the one beside
    // the longest bar starts at 390 and has 70 left before the edge. Changing one of these shifts
    // the room of the others.
    constexpr int kLabel = 215, kBarArea = 170, kRow = 22, kWidth = 460;
    const int height = static_cast<int>(bars.size()) * kRow + 4;
    out += "<svg id=\"" + id + "\" class=chart role=img width=\"100%\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
           std::to_string(height) + "\" aria-label=\"" + escape(caption) + "\">";
    for (size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        const int y = static_cast<int>(i) * kRow + 2;
        // A class with any file keeps a visible sliver; an empty one has no bar.
        const int w = b.value == 0 ? 0
                                   : std::max(1, static_cast<int>(static_cast<double>(b.value) /
                                                                  static_cast<double>(max) * kBarArea));
        const std::string value = bytes ? human_bytes(b.value) : grouped(b.value);
        out += "<g><title>" + text(b.label) + ": " + value + "</title>";
        // Shortened first and escaped after: the other way round, the cut could fall inside an
        // entity such as &amp; and leave a broken piece of it on the page.
        out += "<text x=\"" + std::to_string(kLabel - 6) + "\" y=\"" + std::to_string(y + 15) + "\" text-anchor=end>" +
               text(shorten(b.label, 31)) + "</text>";
        // The width is scaled against the largest bar of this chart: 50 beside a maximum of 200
        // gives 42 of the 170 units. A summing bar is grey wherever it stands, so it doesn't pass
        // for a single entry. The exact number is kept in data-value, as the printed one may be
        // rounded to a unit.
        out += "<rect class=bar x=\"" + std::to_string(kLabel) + "\" y=\"" + std::to_string(y + 3) + "\" width=\"" +
               std::to_string(w) + "\" height=\"" + std::to_string(kRow - 6) + "\" rx=2 fill=\"" +
               (b.rest ? "#a7b0ba" : kPalette[i % std::size(kPalette)]) + "\" data-value=\"" + std::to_string(b.value) +
               "\"/>";
        out += "<text class=value x=\"" + std::to_string(kLabel + w + 5) + "\" y=\"" + std::to_string(y + 15) + "\">" +
               value + "</text></g>";
    }
    return out + "</svg></figure>";
}

// The largest n by the given measure, the rest summed as "other".
template <typename Rows, typename Label, typename Value>
std::vector<Bar> top_bars(const Rows& rows, Label label, Value value, size_t n) {
    // Rows with a zero measure are left out, so a format with files but no recorded bytes has no
    // bar in the chart by bytes and isn't counted among the others there.
    std::vector<Bar> all;
    for (const auto& row : rows)
        if (value(row) > 0) all.push_back({label(row), value(row)});
    // Being stable, the sort keeps rows of equal value in the order they came in, so ties among
    // formats keep the order formats_by_count gave them.
    std::stable_sort(all.begin(), all.end(), [](const Bar& a, const Bar& b) { return a.value > b.value; });
    // The extra one avoids a summing bar that stands for a single row, which would take the same
    // space as the row itself. With n at 12, 13 rows are drawn in full, while 15 become 12 bars
    // and "other (3)".
    if (all.size() > n + 1) {
        uint64_t rest = 0;
        for (size_t i = n; i < all.size(); ++i) rest += all[i].value;
        const size_t others = all.size() - n;
        all.resize(n);
        all.push_back({"other (" + std::to_string(others) + ")", rest, true});
    }
    return all;
}

// The key, label and link go into the markup unescaped, so pass literals only. A link must be the
// id of an element on the page, and turns the card into an anchor. The warn colour shows only when
// the count isn't zero, so a run with nothing unreadable has a plain card.
std::string total_card(const char* key, const char* label, uint64_t n, const char* link = nullptr, bool warn = false) {
    std::string open = link ? std::string("<a class=\"total") + (warn && n ? " warn" : "") + "\" href=\"#" + link + "\""
                            : std::string("<div class=\"total") + (warn && n ? " warn" : "") + "\"";
    return open + " data-total=\"" + key + "\" data-count=\"" + std::to_string(n) + "\"><b>" + grouped(n) +
           "</b><span>" + label + "</span>" + (link ? "</a>" : "</div>");
}

// Returns plain text that the callers still have to escape. Without a "magpie" entry nothing else
// is looked at; the signature table and the catalogue are added only when present in the expected
// shape, so a sparser record gives a shorter line.
std::string producer_text(const render::Json& p) {
    if (!p.is_object() || !p.contains("magpie")) return "not recorded";
    std::string s = "magpie " + p.value("magpie", std::string());
    if (const auto sig = p.find("signatures"); sig != p.end() && sig->is_object())
        s += ", signature table " + std::to_string(sig->value("records", 0u)) + " records (" +
             sig->value("hash", std::string()) + ")";
    if (p.contains("catalogue") && p["catalogue"].is_number())
        s += ", catalogue " + std::to_string(p["catalogue"].get<uint64_t>()) + " types";
    return s;
}

// The script finds the table through data-table as soon as it runs and uses it on each keystroke,
// so the name must be the id of a table that is really on the page.
std::string filter_box(const std::string& table) {
    return "<input class=filter type=search placeholder=\"Filter…\" aria-label=\"Filter\" data-table=\"" + table +
           "\">";
}

std::string more_note(uint64_t more, const char* what) {
    if (!more) return {};
    return "<p class=note>and " + grouped(more) + " more " + what + " not listed.</p>";
}

// A table of file references: path, size, then a column for each of the
// references' details.
std::string file_table(const std::string& id, const CappedList& list, const std::vector<const char*>& heads,
                       const char* what) {
    // Leaves before the filter box is written, since there would be no table for it to work on.
    if (list.shown.empty()) return "<p class=note>None.</p>";
    std::string out = filter_box(id) + "<div class=scroll><table id=\"" + id +
                      "\" class=sortable><thead><tr><th>Path</th><th class=num>Size</th>";
    for (const char* head : heads) out += std::string("<th>") + head + "</th>";
    out += "</tr></thead><tbody>";
    for (const FileRef& f : list.shown) {
        out += "<tr><td class=path>" + text(f.path) + "</td>" + bytes_cell(f.size);
        // Bounded by the heads and not by the details, so a row has as many cells as the head has
        // columns. The script sorts by cell index and would fail on a missing cell; a missing
        // detail becomes an empty one, and surplus details are dropped.
        for (size_t i = 0; i < heads.size(); ++i)
            out += "<td>" + text(i < f.details.size() ? f.details[i] : "") + "</td>";
        out += "</tr>";
    }
    return out + "</tbody></table></div>" + more_note(list.more, what);
}

// The paths a scan was given, or else the folder its results share.
std::string roots_text(const Run& r) {
    // What comes back is markup, already escaped and with line breaks in it, so it must not go
    // through text() again. At most 20 paths are written out: of 23, the last line says "and 3
    // more". With no paths and no shared folder, a dot stands for the root.
    if (r.named.empty()) return text(r.root.empty() ? std::string(".") : r.root);
    std::string out;
    for (size_t i = 0; i < r.named.size() && i < 20; ++i) out += (i ? "<br>" : "") + text(r.named[i]);
    if (r.named.size() > 20) out += "<br>and " + grouped(r.named.size() - 20) + " more";
    return out;
}

std::string runs_section(const Aggregator& data) {
    // Pointers are sorted instead of the runs, which avoids copying them. They point into the
    // Aggregator's own data, so it must not change while the section is built.
    std::vector<const Run*> runs;
    for (const Run& r : data.runs()) runs.push_back(&r);
    std::stable_sort(runs.begin(), runs.end(), [](const Run* a, const Run* b) { return a->order < b->order; });
    std::string out = runs.size() == 1 ? std::string("<section id=runs><h2>Run</h2>")
                                       : "<section id=runs><h2>Runs merged (" + std::to_string(runs.size()) + ")</h2>";
    out +=
        "<table id=runs-table><thead><tr><th>Run</th><th>When</th><th>Root</th><th class=num>Results</th>"
        "<th class=num>Counted</th><th class=num>Already seen</th><th class=num>Other lines</th><th>Produced by</th>"
        "</tr></thead><tbody>";
    for (const Run* r : runs) {
        // "Already seen" is worked out here as lines minus kept: 100 lines with 80 kept show 20.
        // The numbers are unsigned, so this relies on kept not exceeding lines.
        out += "<tr data-run data-lines=" + std::to_string(r->lines) + " data-kept=" + std::to_string(r->kept) +
               "><td class=when>" + text(r->label) + "</td><td class=when>" + text(r->when) + "</td><td class=path>" +
               roots_text(*r) + "</td>" + num_cell(r->lines) + num_cell(r->kept) +
               num_cell(r->lines - r->kept) + num_cell(r->skipped) + "<td>" + text(producer_text(r->producer)) +
               "</td></tr>";
    }
    out += "</tbody></table>";
    if (runs.size() > 1)
        out += "<p class=note>A path reported by more than one run is counted once, from the run named last.</p>";
    return out + "</section>";
}

std::string totals_section(const Totals& t) {
    std::string out = "<section id=totals><h2>Totals</h2><div class=totals>";
    out += total_card("inputs", "inputs", t.inputs);
    // Written by hand because total_card prints plain counts; this card shows the rounded size and
    // keeps the exact number in its tooltip and data-count.
    out += "<div class=total data-total=bytes data-count=\"" + std::to_string(t.bytes) + "\" title=\"" +
           grouped(t.bytes) + " bytes\"><b>" + human_bytes(t.bytes) + "</b><span>bytes</span></div>";
    out += total_card("identified", "identified", t.identified, "formats");
    out += total_card("unidentified", "unidentified", t.unidentified, "unidentified", true);
    out += total_card("unreadable", "unreadable", t.unreadable, "unreadable", true);
    out += total_card("empty", "empty", t.empty);
    out += total_card("mismatched", "extension mismatches", t.mismatched, "mismatches", true);
    out += total_card("damaged", "damaged", t.damaged, nullptr, true);
    out += "</div>";
    // Unreadable inputs aren't expected to have a size, so they are taken off first. With 100
    // inputs, 3 unreadable and 90 sized, 90 is below 97 and the note warns that the byte total
    // covers only part of the inputs.
    if (t.sized < t.inputs - t.unreadable)
        out += "<p class=note>Sizes were recorded for " + grouped(t.sized) + " of the inputs read.</p>";
    return out + "</section>";
}

std::vector<const FormatRow*> formats_by_count(const Aggregator& data) {
    std::vector<const FormatRow*> rows;
    for (const auto& [id, row] : data.formats()) rows.push_back(&row);
    // Equal counts fall back to the lower id. std::sort doesn't keep the order of equal elements,
    // so the id is what makes the order of such formats definite.
    std::sort(rows.begin(), rows.end(), [](const FormatRow* a, const FormatRow* b) {
        return a->tally.count != b->tally.count ? a->tally.count > b->tally.count : a->id < b->id;
    });
    return rows;
}

std::string charts_section(const Aggregator& data, const std::vector<const FormatRow*>& formats) {
    auto name = [](const FormatRow* r) { return r->name; };
    std::string out = "<section id=charts><h2>Charts</h2><div class=charts>";
    out += bar_chart("chart-formats-count", "Formats by count",
                     top_bars(
                         formats, name, [](const FormatRow* r) { return r->tally.count; }, kTopFormats),
                     false);
    out += bar_chart("chart-formats-bytes", "Formats by bytes",
                     top_bars(
                         formats, name, [](const FormatRow* r) { return r->tally.bytes; }, kTopFormats),
                     true);
    // Families and containers come as pairs of a key and its tally, and the key itself serves as
    // the label.
    auto key = [](const auto& kv) { return kv.first; };
    out += bar_chart("chart-families", "Families by count",
                     top_bars(
                         data.families(), key, [](const auto& kv) { return kv.second.count; }, kTopFormats),
                     false);
    out += bar_chart("chart-containers", "Containers by count",
                     top_bars(
                         data.containers(), key, [](const auto& kv) { return kv.second.count; }, kTopFormats),
                     false);
    // Labels and counts are matched by index, so the histogram needs an entry for each size class.
    // Empty classes are trimmed at both ends but kept in the middle, where the gap tells something
    // about the sizes. If no class holds a file, the list ends up empty and the chart says so.
    std::vector<Bar> sizes;
    for (size_t i = 0; i < size_classes().size(); ++i)
        sizes.push_back({size_classes()[i].label, data.size_histogram()[i]});
    // From the smallest class that holds a file to the largest.
    while (!sizes.empty() && sizes.back().value == 0) sizes.pop_back();
    while (!sizes.empty() && sizes.front().value == 0) sizes.erase(sizes.begin());
    out += bar_chart("chart-sizes", "File sizes", sizes, false);
    std::vector<Bar> years;
    for (const auto& [year, count] : data.years()) years.push_back({std::to_string(year), count});
    // Counts on the years coming oldest first. For 1990 to 2024, 35 years, cut is 6: 1990 to 1995
    // are summed and erased, which leaves 1996 in front to name the new first bar "before 1996".
    // That makes 30 bars, the same number that is still drawn without summing.
    if (years.size() > 30) {  // the most recent 29 years, the older ones together
        uint64_t older = 0;
        const size_t cut = years.size() - 29;
        for (size_t i = 0; i < cut; ++i) older += years[i].value;
        years.erase(years.begin(), years.begin() + static_cast<std::ptrdiff_t>(cut));
        years.insert(years.begin(), {"before " + years.front().label, older, true});
    }
    out += bar_chart("chart-years", "Modification years", years, false);
    return out + "</div></section>";
}

std::string formats_section(const std::vector<const FormatRow*>& formats) {
    std::string out = "<section id=formats><h2>Formats (" + std::to_string(formats.size()) + ")</h2>";
    // Count is marked as sorted from the start because the rows arrive in that order. The script
    // reads the mark, so the first click on that head turns the order to ascending.
    out += filter_box("formats-table") +
           "<div class=scroll><table id=formats-table class=sortable><thead><tr><th class=num>ID</th><th>Format</th>"
           "<th>MIME type</th><th>Extensions</th><th>Family</th><th class=num aria-sort=descending>Count</th><th class=num>Bytes</th>"
           "<th>Files</th></tr></thead><tbody>";
    for (const FormatRow* r : formats) {
        const std::string id = std::to_string(r->id);
        out += "<tr data-format=\"" + id + "\" data-count=" + std::to_string(r->tally.count) +
               "><td class=num data-v=" + id + ">" + id + "</td>" + "<td>" + text(r->name) + "</td><td>" +
               text(r->mime) + "</td><td>" + text(std::string(type_info(r->id).extensions)) + "</td><td>" +
               text(r->family) + "</td>" + num_cell(r->tally.count) + bytes_cell(r->tally.bytes) + "<td><a href=\"#f-" +
               id + "\">files</a></td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

std::string files_section(const std::vector<const FormatRow*>& formats) {
    std::string out = "<section id=files><h2>Files by format</h2>";
    for (const FormatRow* r : formats) {
        // The id is the target of the "files" link in the format table. Following the link changes
        // the hash, and the script then opens this element; both sides must build the name from
        // the format id in the same way.
        out += "<details id=\"f-" + std::to_string(r->id) + "\"><summary>" + text(r->name) + " — " +
               grouped(r->tally.count) + "</summary><ul>";
        for (const FileRef& f : r->files.shown) out += "<li>" + text(f.path) + "</li>";
        out += "</ul>" + more_note(r->files.more, "files") + "</details>";
    }
    return out + "</section>";
}

}  // namespace

std::string render_html(const Aggregator& data, const PageInfo& page) {
    const Totals& t = data.totals();
    const std::vector<const FormatRow*> formats = formats_by_count(data);
    std::string out;
    out.reserve(1 << 16);
    // The policy forbids loading anything except data: images, in keeping with a page that stands
    // alone. Style and script are part of the page itself and need 'unsafe-inline'; without it the
    // browser would ignore both.
    out +=
        "<!DOCTYPE html><html lang=en><head><meta charset=utf-8>"
        "<meta name=viewport content=\"width=device-width,initial-scale=1\">"
        "<meta http-equiv=Content-Security-Policy content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "script-src 'unsafe-inline'; img-src data:\">"
        "<title>magpie report: " +
        grouped(t.inputs) + " inputs</title><style>" + kStyle + "</style></head><body>";
    out += "<header><h1>Collection report</h1><p>" + grouped(t.inputs) + " inputs, " + human_bytes(t.bytes) +
           " · written " + text(page.generated) + " by " + text(producer_text(page.producer)) + "</p></header><main>";
    out += totals_section(t);
    out += runs_section(data);
    out += charts_section(data, formats);
    out += formats_section(formats);
    out += "<section id=unidentified><h2>Unidentified files</h2>" +
           file_table("unidentified-table", data.unidentified(), {}, "unidentified files") + "</section>";
    out += "<section id=mismatches><h2>Extension mismatches</h2>" +
           file_table("mismatches-table", data.mismatches(), {"Extension", "Identified as", "Its extensions"},
                      "mismatches") +
           "</section>";
    out += "<section id=unreadable><h2>Unreadable inputs</h2>" +
           file_table("unreadable-table", data.unreadable(), {"Error"}, "unreadable inputs") + "</section>";
    // file_table takes a CappedList, so the largest files are put into one first, under the limit
    // set for them.
    CappedList largest;
    for (FileRef& f : data.largest()) largest.add(std::move(f), data.limits().largest);
    out += "<section id=largest><h2>Largest files</h2>" + file_table("largest-table", largest, {"Format"}, "files") +
           "</section>";
    out += files_section(formats);
    // Stands at the end of the body because the script looks up the tables, filter boxes and link
    // target as soon as it runs, without waiting for a load event. In the head it would find none
    // of them.
    out += std::string("</main><script>") + kScript + "</script></body></html>\n";
    return out;
}

}  // namespace magpie::report
