"""The demo's parts on a tiny budget, so a broken demo fails the suite."""

import importlib.util
import math
import sys
from pathlib import Path

import pytest
import torch
import torch.nn.functional as F

from quelmina.dataloaders.episampler import Episampler
from quelmina.module.layers.strialux import Strialux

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


@pytest.fixture(scope="module")
def demo():
    module_spec = importlib.util.spec_from_file_location("quelmina_demo", DEMO)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module  # dataclasses look their module up there
    try:
        module_spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[module_spec.name]


def test_tiny_run_reports_scores_and_writes_the_figure(demo, tmp_path, capsys):
    out = tmp_path / "nested" / "demo.png"
    res = demo.main([*TINY, "--seed", "5", "--out", str(out)])
    assert res.png == out
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(res.fewshot) == [1, 5]
    for row in res.fewshot.values():
        assert sorted(row) == ["pixels", "trained", "untrained"]
        for mean, half_width in row.values():
            assert 0.0 <= mean <= 1.0
            assert half_width >= 0.0
    assert len(res.segmentation) == 2
    for jaccard, dice in res.segmentation.values():
        assert 0.0 <= jaccard <= dice <= 1.0
    assert res.filters_before.shape == res.filters_after.shape == (16, 5, 5)
    printed = capsys.readouterr().out
    assert "step" in printed  # progress while training
    assert "Jaccard" in printed and "5-shot" in printed
    assert str(out) in printed


def test_a_seed_reproduces_the_run(demo, tmp_path):
    runs = [demo.main([*TINY, "--seed", "3", "--out", str(tmp_path / f"{i}.png")]) for i in (0, 1)]
    assert runs[0].fewshot == runs[1].fewshot
    assert runs[0].segmentation == runs[1].segmentation
    assert torch.equal(runs[0].filters_after, runs[1].filters_after)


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
    mean, half_width = demo.evaluate(demo.pixels, loader)
    assert (mean, half_width) == (1.0, 0.0)


def test_dihedral_views_are_eight_distinct_transforms(demo):
    image = torch.arange(9.0).view(1, 1, 3, 3)
    views = demo.dihedral(image)
    assert len(views) == 8
    assert len({tuple(v.flatten().tolist()) for v in views}) == 8


def test_plotted_filters_are_the_layer_kernels(demo):
    torch.manual_seed(0)
    layer = Strialux(1, 6, 5, padding=2)
    with torch.no_grad():
        for p in layer.parameters():
            p.add_(torch.randn_like(p))
    x = torch.rand(2, 1, 9, 9)
    bank = demo.gabor_bank(layer)
    assert bank.shape == (6, 5, 5)
    expected = F.conv2d(x, bank.unsqueeze(1), padding=2)
    torch.testing.assert_close(layer(x), expected, atol=1e-5, rtol=1e-5)
    assert math.isclose(float(bank[0, 2, 2]), math.cos(float(layer.psi[0])), rel_tol=1e-5)
