#include "client/cli/report_page.h"

namespace vnex::cli {
namespace {

const char* kStyle = R"CSS(
:root { --ink: #1d2430; --muted: #5b6575; --line: #d5dae1; --accent: #2f6fb3; }
* { box-sizing: border-box; }
body { font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; color: var(--ink);
       margin: 0 auto; max-width: 1280px; padding: 16px 24px 48px; }
h1 { font-size: 22px; margin: 8px 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid var(--line); padding-bottom: 4px; }
.muted { color: var(--muted); }
.summary { display: flex; flex-wrap: wrap; gap: 8px 28px; margin: 8px 0 0; }
.summary b { display: block; font-size: 18px; }
#crumbs { margin: 4px 0 8px; min-height: 22px; }
#crumbs button { font: inherit; border: 0; background: none; color: var(--accent); cursor: pointer; padding: 0; }
#crumbs button:hover { text-decoration: underline; }
#crumbs .sep { color: var(--muted); margin: 0 6px; }
#treemap { width: 100%; height: auto; display: block; border: 1px solid var(--line); background: #f7f8fa; }
#treemap rect { stroke: #fff; stroke-width: 1; }
#treemap g.zoom { cursor: zoom-in; }
#treemap g.zoom:hover rect { filter: brightness(1.1); }
#treemap text { font-size: 11px; fill: #fff; pointer-events: none; }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(360px, 1fr)); gap: 16px 28px; }
.chart h3 { font-size: 14px; margin: 8px 0 4px; }
.chart svg { width: 100%; height: auto; display: block; }
.chart text { font-size: 11px; fill: var(--ink); }
.chart rect { fill: var(--accent); }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
td.num, th.num { text-align: right; }
th { background: #eef1f5; position: sticky; top: 0; }
table.sortable th { cursor: pointer; user-select: none; }
table.sortable th[aria-sort="ascending"]::after { content: " \25B2"; }
table.sortable th[aria-sort="descending"]::after { content: " \25BC"; }
.wrap { word-break: break-all; }
@media print {
  body { max-width: none; padding: 0; font-size: 11px; }
  #crumbs button { color: var(--ink); }
  #treemap, .chart svg { break-inside: avoid; }
  section { break-inside: avoid-page; }
  th { position: static; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  .noprint { display: none; }
}
)CSS";

const char* kScript = R"JS(
(function () {
  'use strict';
  var D = JSON.parse(document.getElementById('report-data').textContent);
  var SVG = 'http://www.w3.org/2000/svg';

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    for (var k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function sv(tag, attrs, text) {
    var e = document.createElementNS(SVG, tag);
    for (var k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function human(b) {
    var u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'], i = 0;
    while (b >= 1024 && i < 4) { b /= 1024; i++; }
    return (i ? b.toFixed(1) : String(Math.round(b))) + ' ' + u[i];
  }
  function num(n) { return Number(n).toLocaleString('en-US'); }
  function byId(id) { return document.getElementById(id); }

  document.title = D.title;
  byId('title').textContent = D.title;
  byId('subtitle').textContent = D.subtitle;
  var sum = byId('summary');
  D.summary.forEach(function (s) {
    var d = el('div', {}, s[0]);
    d.insertBefore(el('b', {}, s[1]), d.firstChild);
    sum.appendChild(d);
  });

  // The folder tree: nodes in the order of the runs (a parent before its children).
  var nodes = D.folders.map(function (f, i) {
    return { id: i, parent: f[1], name: f[2], own: f[3], total: 0, children: [] };
  });
  for (var i = nodes.length - 1; i >= 0; i--) {
    var n = nodes[i];
    n.total += n.own;
    if (n.parent >= 0) { nodes[n.parent].total += n.total; nodes[n.parent].children.push(n); }
  }
  var roots = nodes.filter(function (n) { return n.parent < 0; });
  var top = roots.length === 1 ? roots[0] : { id: -1, parent: -1, name: D.topName, own: 0, children: roots,
    total: roots.reduce(function (a, r) { return a + r.total; }, 0) };
  var current = top;
  function pathOf(n) {
    var out = [];
    for (var p = n; p; p = p.parent >= 0 ? nodes[p.parent] : (p === top ? null : top)) {
      out.unshift(p);
      if (p === top) break;
    }
    return out;
  }

  // Squarified layout (Bruls, Huizing, van Wijk) of items {v} into a rectangle.
  function worst(row, sum, side) {
    var max = 0, min = Infinity;
    row.forEach(function (r) { max = Math.max(max, r); min = Math.min(min, r); });
    var s2 = side * side, t2 = sum * sum;
    return Math.max(s2 * max / t2, t2 / (s2 * min));
  }
  function squarify(items, x, y, w, h) {
    var total = items.reduce(function (a, it) { return a + it.v; }, 0), out = [];
    if (total <= 0) return out;
    var scale = (w * h) / total, rest = items.slice();
    while (rest.length) {
      var side = Math.min(w, h), row = [], areas = [], rowSum = 0, best = Infinity;
      while (rest.length) {
        var a = rest[0].v * scale, next = areas.concat([a]), ws = worst(next, rowSum + a, side);
        if (row.length && ws > best) break;
        row.push(rest.shift()); areas = next; rowSum += a; best = ws;
      }
      if (!rest.length) rowSum = w * h;  // the last row fills what is left (rounding)
      if (w >= h) {
        var rw = rowSum / h, yy = y;
        row.forEach(function (it, k) { var rh = areas[k] / rw; out.push({ it: it, x: x, y: yy, w: rw, h: rh }); yy += rh; });
        x += rw; w -= rw;
      } else {
        var rh2 = rowSum / w, xx = x;
        row.forEach(function (it, k) { var rw2 = areas[k] / rh2; out.push({ it: it, x: xx, y: y, w: rw2, h: rh2 }); xx += rw2; });
        y += rh2; h -= rh2;
      }
    }
    return out;
  }

  var W = 1200, H = 600, MAX_CELLS = 300, MIN_AREA = 36;
  var palette = ['#2f6fb3', '#3d8f6e', '#b3622f', '#7b4fb3', '#b33f5b', '#4f8fb3', '#8f8a3d', '#5b6575'];
  function render() {
    // A folder that holds nothing but one folder opens that one.
    for (;;) {
      var full = current.children.filter(function (c) { return c.total > 0; });
      if (current.own > 0 || full.length !== 1 || !full[0].children.length) break;
      current = full[0];
    }
    var svg = byId('treemap');
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var crumbs = byId('crumbs');
    while (crumbs.firstChild) crumbs.removeChild(crumbs.firstChild);
    pathOf(current).forEach(function (n, k, all) {
      if (k) crumbs.appendChild(el('span', { 'class': 'sep' }, '\u203A'));
      if (k === all.length - 1) crumbs.appendChild(el('span', { 'class': 'here' }, n.name));
      else {
        var b = el('button', { type: 'button' }, n.name);
        b.addEventListener('click', function () { current = n; render(); });
        crumbs.appendChild(b);
      }
    });
    var items = current.children.filter(function (c) { return c.total > 0; })
      .map(function (c) { return { v: c.total, node: c }; });
    if (current.own > 0) items.push({ v: current.own, own: true });
    items.sort(function (a, b) { return b.v - a.v; });
    var total = current.total, kept = [], small = 0, smallCount = 0;
    items.forEach(function (it) {
      if (kept.length < MAX_CELLS && it.v / total * W * H >= MIN_AREA) kept.push(it);
      else { small += it.v; smallCount++; }
    });
    if (smallCount) kept.push({ v: small, aggregate: smallCount });
    svg.setAttribute('data-total', total);
    if (!kept.length) {
      svg.appendChild(sv('text', { x: 20, y: 40, fill: '#5b6575' }, 'Nothing of any size here.'));
      return;
    }
    squarify(kept, 0, 0, W, H).forEach(function (c, k) {
      var it = c.it, g = sv('g', {}), zoom = it.node && it.node.children.length > 0;
      var label = it.own ? '(messages of this folder)' : it.aggregate ? it.aggregate + ' smaller folders' : it.node.name;
      var full = it.node ? pathOf(it.node).map(function (n) { return n.name; }).join(' \u203A ') : label;
      if (zoom) g.setAttribute('class', 'zoom');
      var rect = sv('rect', { x: c.x.toFixed(3), y: c.y.toFixed(3), width: c.w.toFixed(3), height: c.h.toFixed(3),
        'data-size': it.v, 'data-kind': it.own ? 'own' : it.aggregate ? 'aggregate' : 'folder',
        fill: it.aggregate ? '#9aa3ae' : it.own ? '#6d7785' : palette[k % palette.length] });
      if (it.node) rect.setAttribute('data-node', it.node.id);
      g.appendChild(rect);
      g.appendChild(sv('title', {}, full + ' \u2014 ' + human(it.v)));
      if (c.w > 60 && c.h > 16) {
        var maxChars = Math.floor(c.w / 6.5);
        var t = label.length > maxChars ? label.slice(0, Math.max(1, maxChars - 1)) + '\u2026' : label;
        g.appendChild(sv('text', { x: (c.x + 4).toFixed(1), y: (c.y + 14).toFixed(1) }, t));
        if (c.h > 30) g.appendChild(sv('text', { x: (c.x + 4).toFixed(1), y: (c.y + 28).toFixed(1) }, human(it.v)));
      }
      if (zoom) g.addEventListener('click', function () { current = it.node; render(); });
      svg.appendChild(g);
    });
  }
  render();

  function bars(id, title, rows, valueText) {
    var box = byId(id);
    box.appendChild(el('h3', {}, title));
    if (!rows.length) { box.appendChild(el('p', { 'class': 'muted' }, 'None.')); return; }
    var rowH = 18, labelW = 100, w = 400;
    var max = rows.reduce(function (m, r) { return Math.max(m, r[1]); }, 0) || 1;
    var svg = sv('svg', { viewBox: '0 0 ' + w + ' ' + (rows.length * rowH + 4), role: 'img' });
    rows.forEach(function (r, k) {
      var y = k * rowH + 2, bw = Math.max(0.5, (w - labelW - 110) * r[1] / max);
      var name = String(r[0]);
      svg.appendChild(sv('text', { x: 0, y: y + 13 }, name.length > 16 ? name.slice(0, 15) + '\u2026' : name));
      var b = sv('rect', { x: labelW, y: y + 2, width: bw.toFixed(2), height: rowH - 6, 'data-value': r[1] });
      b.appendChild(sv('title', {}, name + ': ' + valueText(r)));
      svg.appendChild(b);
      svg.appendChild(sv('text', { x: labelW + bw + 6, y: y + 13 }, valueText(r)));
    });
    box.appendChild(svg);
  }
  bars('by-owner', 'Size by owner', D.byOwner, function (r) { return human(r[1]); });
  bars('by-ext', 'Attachments by extension', D.byExt, function (r) { return human(r[1]) + ' in ' + num(r[2]); });
  bars('by-year', D.yearTitle, D.byYear, function (r) { return human(r[1]); });

  // A table whose every column sorts (numbers by value, texts by text).
  function table(id, columns, rows) {
    var t = byId(id), thead = el('thead'), tr = el('tr'), tbody = el('tbody');
    columns.forEach(function (c, k) {
      var th = el('th', { 'class': c.num ? 'num' : '', 'data-col': k, scope: 'col' }, c.title);
      th.addEventListener('click', function () {
        var asc = th.getAttribute('aria-sort') !== 'ascending';
        Array.prototype.forEach.call(tr.children, function (h) { h.removeAttribute('aria-sort'); });
        th.setAttribute('aria-sort', asc ? 'ascending' : 'descending');
        var list = Array.prototype.slice.call(tbody.children);
        list.sort(function (a, b) {
          var x = a.children[k].getAttribute('data-value'), y = b.children[k].getAttribute('data-value');
          var d = c.num ? Number(x) - Number(y) : (x < y ? -1 : x > y ? 1 : 0);
          return asc ? d : -d;
        });
        list.forEach(function (r) { tbody.appendChild(r); });
      });
      tr.appendChild(th);
    });
    thead.appendChild(tr);
    rows.forEach(function (r) {
      var row = el('tr');
      columns.forEach(function (c, k) {
        var v = r[k];
        var td = el('td', { 'class': (c.num ? 'num' : '') + (c.wrap ? ' wrap' : ''), 'data-value': v },
                    c.show ? c.show(v) : v);
        row.appendChild(td);
      });
      tbody.appendChild(row);
    });
    t.appendChild(thead);
    t.appendChild(tbody);
  }
  table('mailboxes', [
    { title: 'Mailbox or file', wrap: true }, { title: 'Folders', num: true, show: num },
    { title: 'Messages', num: true, show: num }, { title: 'Attachments', num: true, show: num },
    { title: 'Size', num: true, show: human }, { title: 'Largest folder', wrap: true },
    { title: 'Last message' }], D.mailboxes);
  table('largest', [
    { title: 'Attachment', wrap: true }, { title: 'Folder', wrap: true }, { title: 'Size', num: true, show: human },
    { title: 'Message created' }], D.largest);
  table('archive', [
    { title: 'Attachments of at least', num: true, show: human }, { title: 'Attachments', num: true, show: num },
    { title: 'Would free', num: true, show: human },
    { title: 'Share of all', num: true, show: function (v) { return (v * 100).toFixed(1) + ' %'; } }], D.archive);
  byId('archive-rule').textContent = D.archiveRule;
  var errs = byId('errors');
  if (!D.errors.length) errs.appendChild(el('li', { 'class': 'muted' }, 'None.'));
  D.errors.forEach(function (e) { errs.appendChild(el('li', {}, e)); });
})();
)JS";

}  // namespace

std::string ScriptSafeJson(const nlohmann::ordered_json& json) {
  std::string text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // Only strings hold these characters in JSON text, where \u escapes mean the same.
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string ReportPage(const nlohmann::ordered_json& data, const std::string& nonce) {
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing from the network, and no script but this page's own.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "img-src data:; script-src 'nonce-" + nonce + "'\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>VnExchange report</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  page += "<header><h1 id=\"title\"></h1><div id=\"subtitle\" class=\"muted\"></div>"
          "<div id=\"summary\" class=\"summary\"></div></header>\n";
  page += "<section><h2>Folders by size</h2><p class=\"muted noprint\">Click a folder to zoom in; the path above "
          "the map zooms out.</p><nav id=\"crumbs\" aria-label=\"Folder path\"></nav>"
          "<svg id=\"treemap\" viewBox=\"0 0 1200 600\" role=\"img\" aria-label=\"Folders by size\"></svg></section>\n";
  page += "<section><h2>Where the space goes</h2><div class=\"charts\"><div class=\"chart\" id=\"by-owner\"></div>"
          "<div class=\"chart\" id=\"by-ext\"></div><div class=\"chart\" id=\"by-year\"></div></div></section>\n";
  page += "<section><h2>Mailboxes and files</h2><table id=\"mailboxes\" class=\"sortable\"></table></section>\n";
  page += "<section><h2>Largest attachments</h2><table id=\"largest\" class=\"sortable\"></table></section>\n";
  page += "<section><h2>What archiving attachments would free</h2><p id=\"archive-rule\" class=\"muted\"></p>"
          "<table id=\"archive\" class=\"sortable\"></table></section>\n";
  page += "<section><h2>Errors</h2><ul id=\"errors\"></ul></section>\n";
  page += "<script type=\"application/json\" id=\"report-data\">" + ScriptSafeJson(data) + "</script>\n";
  page += "<script nonce=\"" + nonce + "\">" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace vnex::cli
