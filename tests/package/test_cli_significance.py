"""The program's significance options: --significance, --band and --sizer."""

import json

import matplotlib.image
import pytest

from orvenna import _plot, cli


def run(capsys, *args):
    status = cli.main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


def test_significance_keeps_the_extrema_whose_p_value_is_at_most_alpha(capsys):
    status, out, _ = run(capsys, "--no-plot", "--format", "json")
    everything = json.loads(out)
    assert status == 0 and all("p_value" in row for row in everything)
    status, out, _ = run(capsys, "--no-plot", "--format", "json", "--significance", "0.05")
    kept = json.loads(out)
    assert status == 0 and 0 < len(kept) < len(everything)
    assert kept == [
        row for row in everything if row["p_value"] is not None and row["p_value"] <= 0.05
    ]


def test_band_and_sizer_pictures(capsys, tmp_path, monkeypatch):
    drawn = []
    original = _plot.draw

    def spy(ax, drawing):
        drawn.append(drawing.band)
        return original(ax, drawing)

    monkeypatch.setattr(_plot, "draw", spy)
    picture, maps = tmp_path / "curve.png", tmp_path / "maps.png"
    status, _, err = run(capsys, "--band", "--plot", str(picture), "--sizer", str(maps))
    assert status == 0
    assert f"wrote {picture}" in err and f"wrote {maps}" in err
    [band] = drawn
    assert band.simultaneous and band.level == 0.95 and band.order == 0
    assert matplotlib.image.imread(maps).shape[:2] == (9 * 120, 10 * 120)


@pytest.mark.parametrize("value", ["0", "1", "-0.1", "nan", "much"])
def test_a_bad_significance_is_a_one_line_error(capsys, value):
    with pytest.raises(SystemExit) as stopped:
        cli.main(["--no-plot", "--significance", value])
    assert stopped.value.code == 2
    assert capsys.readouterr().err.count("\n") == 1


def test_sizer_never_overwrites_the_input_and_fails_before_any_work(capsys, tmp_path):
    data = tmp_path / "data.csv"
    data.write_text("".join(f"{i},{(i % 7) * 0.1}\n" for i in range(50)))
    status, out, err = run(capsys, "--input", str(data), "--no-plot", "--sizer", str(data))
    assert status == 1 and "would overwrite the input file" in err and out == ""
    status, out, err = run(capsys, "--no-plot", "--sizer", str(tmp_path / "no" / "maps.png"))
    assert status == 1 and "No such file or directory" in err and out == ""
