"""The stationary points as a plain-text table."""

from orvenna_demo.analysis import StationaryPoint

KIND_LABELS = {"local_min": "minimum", "local_max": "maximum", "plateau": "plateau"}


def format_table(points: list[StationaryPoint]) -> str:
    header = f"{'x':>12}  {'kind':<8}  {'smoothed':>12}  {'curvature':>12}"
    lines = [header, "-" * len(header)]
    lines += [
        f"{p.x:12.6f}  {KIND_LABELS[p.kind]:<8}  {p.value:12.6f}  {p.curvature:12.5g}"
        for p in points
    ]
    if not points:
        lines.append("(no stationary points)")
    return "\n".join(lines)
