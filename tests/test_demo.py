"""The demo on a tiny budget, so a broken demo fails the suite, and its pieces."""

import importlib.util
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest
import torch
import torch.nn.functional as F

from quelmina.dataloaders.episampler import Episampler

# The checkout's examples/demo.py; the nearest one above this file, so a copy
# of the suite made under build/ (the sanitizer run) finds it too.
DEMO = next(
    (
        p / "examples" / "demo.py"
        for p in Path(__file__).resolve().parents
        if (p / "examples" / "demo.py").is_file()
    ),
    None,
)
if DEMO is None:
    pytest.skip("no examples/demo.py above this test suite", allow_module_level=True)
TINY = ["--quick", "--steps", "3", "--seg-steps", "3", "--eval-tasks", "10"]


def available_cores() -> int:
    """The cores this process may run on: its affinity mask where the platform
    has one (Linux), else every core (Windows, macOS)."""
    getaffinity = getattr(os, "sched_getaffinity", None)
    return len(getaffinity(0)) if getaffinity else os.cpu_count() or 1


@pytest.fixture(scope="module")
def demo():
    module_spec = importlib.util.spec_from_file_location("quelmina_demo", DEMO)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module  # dataclasses look their module up there
    threads = torch.get_num_threads()  # the demo sets the process's thread count
    try:
        module_spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[module_spec.name]
        torch.set_num_threads(threads)


@pytest.fixture
def full_run():
    """What a whole run needs beyond PyTorch: the digits ship with scikit-learn and
    the figure is drawn with matplotlib, optional packages that a virtualenv of
    another PyTorch release may lack."""
    pytest.importorskip("sklearn")
    pytest.importorskip("matplotlib")


def drawn_texts(monkeypatch):
    """Collects the text of every figure the demo saves."""
    import matplotlib.figure
    import matplotlib.text

    texts = []
    save = matplotlib.figure.Figure.savefig

    def savefig(fig, *args, **kwargs):
        texts.extend(t.get_text() for t in fig.findobj(matplotlib.text.Text))
        return save(fig, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    return texts


@pytest.mark.usefixtures("full_run")
def test_tiny_run_reports_every_row_and_draws_the_table(demo, tmp_path, capsys, monkeypatch):
    texts = drawn_texts(monkeypatch)
    out = tmp_path / "nested" / "demo.png"
    res = demo.main([*TINY, "--seed", "5", "--seeds", "2", "--out", str(out)])
    assert res.png == out and res.seeds == [5, 6]
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert res.threads == torch.get_num_threads() == min(4, available_cores())

    assert sorted(res.fewshot) == sorted(res.fewshot_gain) == [1, 5]
    for kshot, row in res.fewshot.items():
        assert list(row) == list(demo.FEWSHOT_ROWS)
        for mean, half_width in (cell for seeds in row.values() for cell in seeds):
            assert 0.0 <= mean <= 1.0
            assert half_width >= 0.0
        # The gains are paired differences over the same episodes: their means
        # are the differences of the accuracies, seed by seed.
        gains = res.fewshot_gain[kshot]
        assert list(gains) == list(demo.FEWSHOT_PAIRS)
        for (a, b), per_seed in gains.items():
            assert len(per_seed) == 2
            for i, (gain, _) in enumerate(per_seed):
                assert gain == pytest.approx(row[a][i][0] - row[b][i][0], abs=1e-6)
    assert list(res.segmentation) == list(demo.SEGMENTATION_ROWS)
    for jaccard, dice in (cell for seeds in res.segmentation.values() for cell in seeds):
        assert 0.0 <= jaccard <= dice <= 1.0
    assert list(res.segmentation_gain) == list(demo.SEGMENTATION_PAIRS)
    assert len(res.blur_sigma) == 2 and set(res.blur_sigma) <= set(demo.BLUR_SIGMAS)
    shapes = {title: tuple(bank.shape) for title, bank in res.banks.items()}
    assert shapes == {
        "GaborConv2d, before training": (16, 3, 3),
        "Strialux, trained (5-shot)": (16, 3, 3),
        "GaborConv2d, trained (5-shot)": (16, 3, 3),
        "Conv2d, trained (5-shot)": (16, 3, 3),
        "Strialux segmenter, trained": (12, 5, 5),
        "GaborConv2d segmenter, trained": (12, 5, 5),
    }
    # The examples are the masks that are scored.
    assert set(res.examples["GaborConv2d segmenter"].unique().tolist()) <= {0.0, 1.0}

    # One verdict per shot setting and pair, and per segmentation pair.
    assert len(res.summary) == 2 * len(demo.FEWSHOT_PAIRS) + len(demo.SEGMENTATION_PAIRS)
    for label in (*demo.FEWSHOT_ROWS.values(), *list(demo.SEGMENTATION_ROWS.values())[1:]):
        assert label in res.table
    assert "+ Otsu" in res.table
    printed = capsys.readouterr().out
    assert "step" in printed  # progress while training
    assert res.table in printed
    assert all(line in printed for line in res.summary)
    assert str(out) in printed
    drawn = "\n".join(texts)
    assert res.table in drawn
    assert all(line in drawn for line in res.summary)


@pytest.mark.usefixtures("full_run")
def test_a_seed_reproduces_the_run_and_threads_can_be_set(demo, tmp_path):
    runs = [
        demo.main([*TINY, "--seed", "3", "--threads", "1", "--out", str(tmp_path / f"{i}.png")])
        for i in (0, 1)
    ]
    assert runs[0].threads == torch.get_num_threads() == 1
    assert runs[0].fewshot == runs[1].fewshot
    assert runs[0].segmentation == runs[1].segmentation
    assert runs[0].table == runs[1].table
    assert runs[0].banks.keys() == runs[1].banks.keys()
    assert all(torch.equal(runs[0].banks[k], runs[1].banks[k]) for k in runs[0].banks)


def test_help_answers_without_importing_torch():
    # The demo run as a script, in a fresh interpreter; then which of the heavy
    # packages it loaded.
    probe = (
        "import runpy, sys\n"
        f"sys.argv = [{str(DEMO)!r}, '--help']\n"
        "try:\n"
        f"    runpy.run_path({str(DEMO)!r}, run_name='__main__')\n"
        "except SystemExit as stop:\n"
        "    assert stop.code in (0, None), stop.code\n"
        "heavy = ('torch', 'quelmina', 'sklearn', 'matplotlib', 'numpy')\n"
        "print('loaded:', sorted({m.split('.')[0] for m in sys.modules} & set(heavy)))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=120, check=True
    )
    assert "--threads" in done.stdout and "--quick" in done.stdout
    assert f"min(4, available cores) = {min(4, available_cores())}" in done.stdout
    assert done.stdout.rstrip().endswith("loaded: []")


@pytest.mark.parametrize(
    ("gains", "says"),
    [
        ([(0.02, 0.01)], "beats"),
        ([(0.02, 0.01), (0.03, 0.01), (0.015, 0.01)], "beats"),
        ([(-0.02, 0.01), (0.005, 0.01), (0.001, 0.01)], "does not beat"),
        ([(0.02, 0.01), (0.005, 0.01), (0.03, 0.01)], "mixed"),
    ],
)
def test_verdicts_follow_every_seed(demo, gains, says):
    res = demo.Results(
        fewshot_gain={5: {pair: gains for pair in demo.FEWSHOT_PAIRS}},
        segmentation_gain={pair: gains for pair in demo.SEGMENTATION_PAIRS},
    )
    lines = demo.summary(res)
    assert len(lines) == len(demo.FEWSHOT_PAIRS) + len(demo.SEGMENTATION_PAIRS)
    for line in lines:
        assert f" {says}" in line
        assert (" beats " in line) == (says == "beats")
        assert (" mixed," in line) == (says == "mixed")
        assert all(f"{m:+.3f} ± {h:.3f}" in line for m, h in gains)
    assert "GaborConv2d front end" in lines[0] and "the Conv2d front end" in lines[0]
    assert "blur + Otsu" in lines[len(demo.FEWSHOT_PAIRS)]


def test_episodes_and_prototypes(demo):
    # Every image of a class is the class number painted flat: prototypes on
    # raw pixels then classify every query correctly.
    images = torch.arange(7.0).repeat_interleave(6).view(-1, 1, 1, 1).expand(-1, 1, 8, 8)
    labels = torch.arange(7).repeat_interleave(6)
    pools = demo.class_pools(images, labels, (0, 1, 2, 3, 4, 5, 6), augment=False)
    gen = torch.Generator().manual_seed(0)
    x, y = demo.arrange_tasks(pools, 9, 6, gen)
    assert x.shape == (9, demo.NWAY, 6, 1, 8, 8)
    # The ways of a task are distinct classes, and a way's points all share one.
    values = x[..., 0, 0, 0]
    assert (values == values[:, :, :1]).all()
    assert all(len(set(row.tolist())) == demo.NWAY for row in values[:, :, 0])
    loader = Episampler(x, y, 4, nway=demo.NWAY, kshot=2, kquery=3)
    xspt, yspt, xqry, yqry = loader.next()
    assert xspt.shape == (4, demo.NWAY, 2, 1, 8, 8) and xqry.shape == (4, demo.NWAY, 3, 1, 8, 8)
    logits = demo.prototype_logits(demo.pixels, xspt, yspt, xqry)
    assert logits.shape == (4, demo.NWAY * 3, demo.NWAY)
    assert torch.equal(demo.episode_accuracy(logits, yqry), torch.ones(4))
    # One pass: one accuracy per task, 9 tasks in batches of 4.
    accs = demo.evaluate(demo.pixels, loader)
    assert torch.equal(accs, torch.ones(9))
    assert demo.interval(accs) == (1.0, 0.0)
    mean, half_width = demo.interval(torch.tensor([0.0, 1.0] * 50))
    assert mean == 0.5 and half_width == pytest.approx(1.96 * math.sqrt(100 / 99 / 4) / 10)


def test_dihedral_views_are_eight_distinct_transforms(demo):
    image = torch.arange(9.0).view(1, 1, 3, 3)
    views = demo.dihedral(image)
    assert len(views) == 8
    assert len({tuple(v.flatten().tolist()) for v in views}) == 8


@pytest.mark.parametrize("kind", ["strialux", "gabor", "conv"])
@pytest.mark.parametrize(("kernel_size", "stride"), [(3, 1), (5, 1), (3, 2)])
def test_plotted_filters_are_the_layer_kernels(demo, kind, kernel_size, stride):
    torch.manual_seed(0)
    layer = demo.front_layer(kind, 6, kernel_size, stride=stride)
    with torch.no_grad():
        for p in layer.parameters():
            p.add_(torch.randn_like(p))
    x = torch.rand(2, 1, 9, 9)
    bank = demo.front_bank(layer)
    assert bank.shape == (6, kernel_size, kernel_size)
    expected = F.conv2d(x, bank.unsqueeze(1), stride=stride, padding=kernel_size // 2)
    torch.testing.assert_close(layer(x), expected, atol=1e-5, rtol=1e-5)
    if kind == "strialux":
        c = kernel_size // 2
        assert math.isclose(
            float(bank[0, c, c]), math.cos(layer.psi.detach()[0].item()), rel_tol=1e-5
        )


def test_front_ends_share_the_back_end_under_one_seed(demo):
    nets = {}
    for kind in demo.FRONTS:
        torch.manual_seed(7)
        nets[kind] = demo.embedder(kind)
    first, *others = (dict(nets[k].named_parameters()) for k in demo.FRONTS)
    back = [n for n in first if not n.startswith("front")]
    assert back and all(torch.equal(first[n], other[n]) for other in others for n in back)
    conv = dict(nets["conv"].named_parameters())
    assert sum(p.numel() for n, p in conv.items() if n.startswith("front")) == 2 * 16 * 9
    x = torch.rand(3, 1, 8, 8)
    assert all(demo.embed(net.eval(), x).shape == (3, 256) for net in nets.values())


@pytest.mark.usefixtures("full_run")
def test_every_front_end_starts_alike_and_trains_on_the_same_episodes(demo, monkeypatch):
    # Every network the few-shot comparison builds, with its back end as built,
    # and the last batch each one trains on: with 8 tasks in batches of 4, the
    # third step opens a shuffled pass.
    built, last_batch = [], {}
    embedder, embed = demo.embedder, demo.embed

    def recording_embedder(front):
        net = embedder(front)
        back = {n: p.detach().clone() for n, p in net.named_parameters() if "front" not in n}
        built.append((front, net, back))
        return net

    def recording_embed(net, x):
        if net.training:
            last_batch[id(net)] = x.clone()
        return embed(net, x)

    monkeypatch.setattr(demo, "embedder", recording_embedder)
    monkeypatch.setattr(demo, "embed", recording_embed)
    images, labels = demo.load_digits()
    budget = demo.Budget(fewshot_steps=3, train_tasks=8, eval_tasks=4)
    res = demo.Results()
    demo.fewshot(images, labels, budget, res, seed=11)
    fronts = len(demo.FRONTS)
    assert [front for front, _, _ in built] == list(demo.FRONTS) * 2  # 1-shot, then 5-shot
    for shot in (built[:fronts], built[fronts:]):
        (_, first, first_back), *others = shot
        for _, net, back in others:
            assert back.keys() == first_back.keys() and back
            assert all(torch.equal(back[n], first_back[n]) for n in back)
            assert torch.equal(last_batch[id(net)], last_batch[id(first)])


def between_class_variance(values, threshold):
    above = values > threshold
    w1 = above.double().mean().item()
    if w1 in (0.0, 1.0):
        return 0.0
    return w1 * (1 - w1) * (values[above].mean() - values[~above].mean()).item() ** 2


@pytest.mark.parametrize(
    ("low", "high", "share"),
    [(0.0, 1.0, 0.5), (-3.0, 2.0, 0.1), (0.2, 0.25, 0.8)],
)
def test_otsu_splits_two_levels_and_maximises_the_between_class_variance(demo, low, high, share):
    gen = torch.Generator().manual_seed(1)
    # Two flat levels: the threshold falls between them.
    n = 400
    two = torch.full((n,), low)
    two[: int(share * n)] = high
    th = float(demo.otsu_thresholds(two.view(1, 1, 20, 20))[0])
    assert low <= th < high
    # Two noisy levels, a batch of them: each threshold is within one bin of
    # the best split of its own image, found by trying every pixel value.
    images = two.view(1, 1, 20, 20) + 0.3 * (high - low) * torch.randn(3, 1, 20, 20, generator=gen)
    ths = demo.otsu_thresholds(images)
    assert ths.shape == (3,)
    for image, th in zip(images, ths, strict=True):
        values = image.flatten().double()
        best = max(between_class_variance(values, v) for v in values)
        spread = float(values.max() - values.min())
        assert between_class_variance(values, th) >= best - 2 * spread**2 / 256
    # Each image on its own: shifting one image moves its threshold alone.
    shifted = images.clone()
    shifted[1] += 10.0
    moved = demo.otsu_thresholds(shifted)
    torch.testing.assert_close(moved[1], ths[1] + 10.0, atol=1e-4, rtol=0)
    torch.testing.assert_close(moved[[0, 2]], ths[[0, 2]])


def test_blur_then_otsu_recovers_a_shape_under_noise(demo):
    image = torch.full((1, 1, 24, 24), 0.7)
    torch.testing.assert_close(demo.gaussian_blur(image, 1.5), image)  # mirrored borders
    impulse = torch.zeros(1, 1, 15, 15)
    impulse[..., 7, 7] = 1.0
    blurred = demo.gaussian_blur(impulse, 1.0)
    assert math.isclose(float(blurred.sum()), 1.0, rel_tol=1e-5)
    torch.testing.assert_close(blurred, blurred.flip(-1).transpose(-2, -1))
    mask = torch.zeros(2, 1, 24, 24)
    mask[:, :, 6:18, 9:15] = 1.0
    noisy = mask + 0.45 * torch.randn(mask.shape, generator=torch.Generator().manual_seed(0))
    found = demo.blur_otsu(noisy, 1.0)
    assert set(found.unique().tolist()) <= {0.0, 1.0}
    assert (found != mask).float().mean() < 0.05
    assert (demo.per_image_jaccard(found, mask) > 0.8).all()
