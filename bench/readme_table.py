"""Rewrites the figures table of README.md from the benchmark's own results.

    .venv/bin/python bench/readme_table.py [build/bench/results.json]

The table lies between the two marker lines below in README.md; everything
else is left as it is. Run it by hand after `make bench` on a quiet machine
(CI does not): the figures are those of that run, on that machine, which the
line above the table names.
"""

import argparse
import json
import pathlib

from figures import FIGURES, Figure

HERE = pathlib.Path(__file__).resolve().parent
README = HERE.parent / "README.md"
BEGIN = "<!-- bench table: written by bench/readme_table.py from build/bench/results.json -->"
END = "<!-- end of bench table -->"


def shown(figure: Figure, value: float) -> str:
    """Ratios to keep small as they are, speed-ups as multiples."""
    return f"{value:.2f}" if figure.smaller else f"{value:.3g}\u00d7"


def target(figure: Figure) -> str:
    if figure.target is None:
        return "\u2014"
    if figure.smaller:
        return f"\u2264 {figure.target:g}"
    return f"\u2265 {figure.target:g}\u00d7"


def machine_line(results: dict) -> str:
    machine = results.get("machine", {})
    floor = results.get("floor_detail", {})
    parts = [
        machine.get("processor", "an unnamed processor"),
        f"{machine.get('cores', '?')} cores",
        f"glibc {machine.get('glibc', '?')}",
        f"lane target {floor.get('lanes', '?')}, exp {floor.get('exp', '?')}",
    ]
    return f"Figures of one run of `make bench` on {', '.join(parts)}."


def table(results: dict) -> str:
    lines = [
        machine_line(results),
        "",
        "| Figure | Compared | Run | Target |",
        "|---|---|---|---|",
    ]
    for figure in FIGURES:
        value = results[figure.key]
        lines.append(
            f"| {figure.readme_name} | {figure.readme_compared} | {shown(figure, value)} "
            f"| {target(figure)} |"
        )
    return "\n".join(lines)


def rewritten(readme: str, results: dict) -> str:
    head, begin, rest = readme.partition(BEGIN + "\n")
    _, end, tail = rest.partition(END)
    if not (begin and end):
        raise SystemExit(f"README.md lacks the marker lines {BEGIN!r} and {END!r}")
    return f"{head}{begin}{table(results)}\n\n{end}{tail}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "results",
        nargs="?",
        type=pathlib.Path,
        default=HERE.parent / "build" / "bench" / "results.json",
    )
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    README.write_text(rewritten(README.read_text(), results))
    print(f"rewrote the table of {README} from {args.results}")


if __name__ == "__main__":
    main()
