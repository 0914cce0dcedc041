#!/usr/bin/env python3
"""Draws the forwarder's costs beside the other forwarders' as one SVG chart.

Reads the raw figures (the BENCH_JSON file) of one or more runs of
bench/run.sh, which measures mirvane's engines and the anchors (HAProxy, nginx,
rinetd) beside a direct connection in the same repetitions, pools every
repetition of every run (medians), and writes bar charts of each forwarder's
own CPU per keep-alive request, per new connection and per GiB (one stream
each way and 8 streams), and its memory per idle connection. Lower is better
in all of them. Standard library only.

usage: python3 bench/chart.py OUT.svg RUN.json [RUN.json ...]
           [--label io_uring="mirvane (io_uring)"] [--caption "text"]...
"""
import json
import statistics
import sys
from xml.sax.saxutils import escape

PANELS = [
    ("ka.cpu_us", "CPU µs per keep-alive request", "{:.1f}"),
    ("close.cpu_us", "CPU µs per new connection", "{:.1f}"),
    ("c2s.cpu_s_per_gib", "CPU s per GiB, one stream client→server", "{:.2f}"),
    ("s2c.cpu_s_per_gib", "CPU s per GiB, one stream server→client", "{:.2f}"),
    ("p8.cpu_s_per_gib", "CPU s per GiB, 8 streams", "{:.2f}"),
    ("idle.kib_per_conn", "memory KiB per idle connection (RSS)", "{:.2f}"),
]
OWN_COLOUR, ANCHOR_COLOUR = "#1f6feb", "#8c959f"

WIDTH, LABEL_W, BAR_H, GAP, PANEL_GAP, PAD = 760, 190, 16, 4, 34, 16


def pooled(paths):
    """Median over every repetition of every run, per kind and figure; and the
    kinds that are mirvane's own (their bars stand out, the rest are anchors)."""
    values, order, own = {}, [], set()
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        own.update(data["meta"]["own"])
        for kind in data["meta"]["kinds"]:
            if kind == "direct":
                continue
            if kind not in order:
                order.append(kind)
            for key, vals in data["raw"].get(kind, {}).items():
                # numbers only: a run also keeps counts of failures by kind
                values.setdefault(kind, {}).setdefault(key, []).extend(
                    v for v in vals if isinstance(v, (int, float)))
    return order, own, {k: {key: statistics.median(v) for key, v in figures.items() if v}
                        for k, figures in values.items()}


def svg(order, own, medians, labels, captions):
    rows = len(order)
    panel_h = 22 + rows * (BAR_H + GAP)
    height = PAD * 2 + 30 + len(captions) * 16 + len(PANELS) * (panel_h + PANEL_GAP)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{height}" fill="white"/>',
           f'<text x="{PAD}" y="{PAD + 14}" font-size="16" font-weight="bold">'
           'Forwarder costs on one machine, lower is better</text>']
    y = PAD + 30
    for caption in captions:
        out.append(f'<text x="{PAD}" y="{y + 10}" fill="#57606a">{escape(caption)}</text>')
        y += 16
    y += 8
    bar_room = WIDTH - PAD * 2 - LABEL_W - 60
    for key, title, form in PANELS:
        out.append(f'<text x="{PAD}" y="{y + 12}" font-weight="bold">{escape(title)}</text>')
        y += 22
        top = max((medians.get(k, {}).get(key, 0) for k in order), default=0) or 1
        for kind in order:
            value = medians.get(kind, {}).get(key)
            colour = OWN_COLOUR if kind in own else ANCHOR_COLOUR
            out.append(f'<text x="{PAD + LABEL_W - 8}" y="{y + BAR_H - 4}" text-anchor="end">'
                       f'{escape(labels.get(kind, kind))}</text>')
            if value is None:
                out.append(f'<text x="{PAD + LABEL_W}" y="{y + BAR_H - 4}" fill="#57606a">'
                           'not measured</text>')
            else:
                w = max(1.0, bar_room * value / top)
                out.append(f'<rect x="{PAD + LABEL_W}" y="{y}" width="{w:.1f}" height="{BAR_H}" '
                           f'fill="{colour}"/>')
                out.append(f'<text x="{PAD + LABEL_W + w + 6:.1f}" y="{y + BAR_H - 4}">'
                           f'{form.format(value)}</text>')
            y += BAR_H + GAP
        y += PANEL_GAP
    out.append('</svg>')
    return "\n".join(out) + "\n"


def main(argv):
    labels, captions, paths = {}, [], []
    args = iter(argv[1:])
    for arg in args:
        if arg == "--label":
            kind, _, text = next(args).partition("=")
            labels[kind] = text
        elif arg == "--caption":
            captions.append(next(args))
        else:
            paths.append(arg)
    if len(paths) < 2:
        sys.exit(__doc__)
    order, own, medians = pooled(paths[1:])
    with open(paths[0], "w") as f:
        f.write(svg(order, own, medians, labels, captions))


if __name__ == "__main__":
    main(sys.argv)
