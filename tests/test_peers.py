"""The recipes of the README's "Where the meaning differs from the peers".

Each test runs a recipe as the README writes it and checks the number the peer
gives: torchmetrics' or kornia's own function where it is installed (skipped
where not: the suite also runs on torch releases they do not install beside),
torch.nn.functional, or a closed form where the peer is an episodic sampler.
Each test also shows quelmina's own meaning next to the recipe.
"""

import math
from unittest import mock

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import quelmina
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation import similarity
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations as act
from tests.support import plain


def images(*shape, seed=0):
    return torch.rand(*shape, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)


def mean_abs(img, a):
    """The README's recipe: exp(-loss) of one axis is the mean |difference| along it."""
    return torch.exp(-TotalVariation(axis=a)(img))


# --- TotalVariation -------------------------------------------------------------


IMAGE_SHAPES = [(2, 3, 6, 7), (1, 1, 5, 9), (4, 2, 3, 3)]


@pytest.mark.parametrize("shape", IMAGE_SHAPES)
def test_tv_per_axis_sum_matches_torchmetrics_and_kornia(shape):
    img = images(*shape)
    kornia_mean = mean_abs(img, 2) + mean_abs(img, 3)
    tm_sum = mean_abs(img, 2) * img[:, :, 1:].numel() + mean_abs(img, 3) * img[..., 1:].numel()
    # Closed form of both peers: the differences along each axis, added.
    dh, dw = img.diff(dim=2).abs(), img.diff(dim=3).abs()
    torch.testing.assert_close(kornia_mean, dh.mean() + dw.mean())
    torch.testing.assert_close(tm_sum, dh.sum() + dw.sum())
    kornia = pytest.importorskip("kornia")
    torch.testing.assert_close(kornia_mean, kornia.losses.total_variation(img, "mean").mean())
    torch.testing.assert_close(tm_sum, kornia.losses.total_variation(img, "sum").sum())
    tm_image = pytest.importorskip("torchmetrics.functional.image")
    torch.testing.assert_close(tm_sum, tm_image.total_variation(img))
    torch.testing.assert_close(tm_sum / shape[0], tm_image.total_variation(img, "mean"))


@pytest.mark.parametrize(
    "pattern",
    [
        torch.tensor([[0.0, 1.0], [1.0, 0.0]]).repeat(3, 3),  # checkerboard
        torch.tensor([0.0, 1.0]).repeat(6, 3),  # stripes
        torch.arange(36.0).view(6, 6),  # ramp
    ],
    ids=["checkerboard", "stripes", "ramp"],
)
def test_tv_chained_axes_score_patterns_zero(pattern):
    img = pattern.view(1, 1, *pattern.shape)
    assert TotalVariation(axis=(2, 3))(img) == math.inf  # chained: |d_w |d_h x|| is 0
    assert 0 < mean_abs(img, 2) + mean_abs(img, 3) < math.inf  # per axis: it varies


def test_tv_chained_axes_depend_on_their_order():
    img = images(2, 3, 6, 7)
    assert TotalVariation(axis=(2, 3))(img) != TotalVariation(axis=(3, 2))(img)
    per_axis = [mean_abs(img, 2) + mean_abs(img, 3), mean_abs(img, 3) + mean_abs(img, 2)]
    torch.testing.assert_close(*per_axis)


def test_tv_default_axis_is_the_batch_and_an_explicit_axis_is_not():
    img = images(3, 1, 4, 5)
    torch.testing.assert_close(TotalVariation()(img), -img.diff(dim=0).abs().mean().log())
    torch.testing.assert_close(TotalVariation(axis=3)(img), -img.diff(dim=3).abs().mean().log())


def test_tv_trailing_pairs_and_the_unit_dimension_that_keeps_them():
    img = images(2, 1, 4, 2)  # width 2: read as (real, imaginary) pairs
    folded = img.pow(2).sum(-1).sqrt()
    torch.testing.assert_close(TotalVariation(axis=2)(img), -folded.diff(dim=2).abs().mean().log())
    kept = TotalVariation(axis=2)(img.unsqueeze(-1))  # the recipe
    torch.testing.assert_close(kept, -img.diff(dim=2).abs().mean().log())


def test_tv_flat_maps_and_the_guard():
    tv = TotalVariation(axis=3)
    x = torch.zeros(2, 1, 4, 4, requires_grad=True)  # a dead ReLU layer's output
    loss = tv(x)
    loss.backward()
    assert loss == math.inf and x.grad.isnan().all()
    x.grad = None
    # The guard: no term for a map that is flat along the axis.
    flat = bool((x.diff(dim=3) == 0).all())
    loss = x.sum() * 0 if flat else tv(x)
    loss.backward()
    assert loss == 0 and torch.equal(x.grad, torch.zeros_like(x))  # kornia's 0, zero gradients


def test_tv_unit_axes_give_nan_and_are_skipped():
    img = images(2, 3, 1, 6)
    assert TotalVariation(axis=2)(img).isnan()
    kornia_mean = sum(mean_abs(img, a) for a in (2, 3) if img.size(a) > 1)
    torch.testing.assert_close(kornia_mean, img.diff(dim=3).abs().mean())
    kornia = pytest.importorskip("kornia")
    torch.testing.assert_close(kornia_mean, kornia.losses.total_variation(img, "mean").mean())


def test_tv_reduction_is_checked_only_at_forward():
    tv = TotalVariation("max")  # accepted
    with pytest.raises(UnboundLocalError):
        tv(images(2, 3))
    reduction = "max"
    with pytest.raises(AssertionError):
        assert reduction in ("mean", "sum")  # the recipe: check before constructing


# --- Episampler -----------------------------------------------------------------


def tasks(T=6, W=5, P=8):
    """x whose every point is its own id, y the way of every point."""
    x = torch.arange(T * W * P).view(T, W, P, 1).float()
    y = torch.arange(W).view(1, W, 1).expand(T, W, P)
    return x, y


def test_nway_is_unused_and_slicing_the_ways_gives_it():
    x, y = tasks()
    assert Episampler(x, y, 2, nway=3).next()[0].shape[1] == 5  # all the ways
    nway = 3
    ways = torch.randperm(x.shape[1])[:nway]
    loader = Episampler(x[:, ways], y[:, ways], 2, nway=nway)
    xspt, yspt, _, _ = loader.next()
    assert xspt.shape[1] == nway and torch.equal(yspt[0, :, 0], ways)


def test_kquery_beyond_the_points_gives_fewer_queries_and_the_check():
    x, y = tasks(P=8)
    kshot, kquery = 3, 10
    assert Episampler(x, y, 2, kshot=kshot, kquery=kquery).next()[2].shape[2] == 8 - kshot
    with pytest.raises(AssertionError):
        assert kshot + kquery <= x.shape[2]  # the recipe: fail as a sampler of the peers does


def test_own_point_order_for_every_task_and_way():
    x, y = tasks()
    T, W, P = x.shape[:3]
    loader = Episampler(x, y, T, kshot=2, kquery=3)
    plain = loader.next()[0]
    assert (plain[:, :, :, 0] % P == torch.arange(2)).all()  # the same points everywhere
    torch.manual_seed(1)
    t, w = torch.arange(T).view(-1, 1, 1), torch.arange(W).view(1, -1, 1)
    order = torch.rand(T, W, P).argsort(dim=2)  # a point order of its own for every task and way
    loader.x, loader.y = x[t, w, order], y[t, w, order]
    xspt, yspt, xqry, _ = loader.next()
    # Closed form of a per-class sampler: the first kshot, then kquery, of each own order.
    assert torch.equal(xspt[..., 0] % P, order[:, :, :2])
    assert torch.equal(xqry[..., 0] % P, order[:, :, 2:5])
    assert torch.equal(xspt[..., 0] // P, (t * W + w).expand(T, W, 2))  # each from its own way
    assert len({tuple(r) for r in order[:, :, :2].reshape(-1, 2).tolist()}) > 1
    assert torch.equal(yspt, w.expand(T, W, 2))


def test_first_pass_is_unshuffled_unless_the_cursor_is_moved():
    x, y = tasks(T=20)
    loader = Episampler(x, y, 20, sfltask=True)
    assert torch.equal(loader.next()[0][:, 0, 0, 0] // 40, torch.arange(20))
    loader = Episampler(x, y, 20, sfltask=True)
    loader.idxtask = loader.ntask  # the recipe: the first next() starts a shuffled pass
    torch.manual_seed(2)
    want = quelmina.randperm(0, 20, 20)
    torch.manual_seed(2)
    assert torch.equal(loader.next()[0][:, 0, 0, 0] // 40, want)
    assert len(loader) == 1


def test_numpy_input_with_one_shot_and_the_conversion():
    x, y = tasks()
    xn, yn = x.numpy(), y.numpy()
    assert Episampler(xn, yn, 2, kshot=1).next()[0].shape == (2, 5, 1)  # a dimension lost
    batch = Episampler(torch.as_tensor(xn), torch.as_tensor(yn), 2).next()  # the recipe
    assert [b.shape for b in batch] == [(2, 5, 1, 1), (2, 5, 1), (2, 5, 1, 1), (2, 5, 1)]


# --- activations ----------------------------------------------------------------


X = torch.tensor([[-2.0, -0.5, 0.0, 0.5, 3.0, 7.0, float("nan"), -math.inf, math.inf]])


def test_crelu_is_the_identity_and_the_concatenation():
    assert act.crelu(X) is X
    got = torch.cat((act.relu(X), act.relu(-X)), dim=1)
    # The concatenated CReLU, with the NaN that F.relu keeps, becomes 0 in act.relu.
    want = torch.cat((F.relu(X), F.relu(-X)), dim=1).nan_to_num(0.0, math.inf, 0.0)
    torch.testing.assert_close(got, want)


@pytest.mark.parametrize(("ours", "peer"), [(act.relu, torch.relu), (act.relu6, F.relu6)])
def test_relu_of_nan_is_zero_and_the_recipe_keeps_it(ours, peer):
    assert ours(X)[0, 6] == 0
    torch.testing.assert_close(torch.where(X.isnan(), X, ours(X)), peer(X), equal_nan=True)


def test_leaky_relu_default_slope():
    torch.testing.assert_close(act.leaky_relu(X), torch.where(X < 0, 0.2 * X, X), equal_nan=True)
    torch.testing.assert_close(act.leaky_relu(X, alpha=0.01), F.leaky_relu(X), equal_nan=True)


# --- Strialux -------------------------------------------------------------------


def test_even_kernel_size_and_the_padding_for_conv2d_sizes():
    x = torch.rand(2, 3, 10, 12)
    layer = Strialux(3, 4, 4)
    assert plain.strialux_bank(layer).shape[-2:] == (5, 5)
    want = torch.nn.Conv2d(3, 4, 4)(x).shape
    assert layer(x).shape != want
    assert layer(F.pad(x, (0, 1, 0, 1))).shape == want  # the recipe


def test_input_channels_share_a_kernel_and_per_channel_filtering():
    torch.manual_seed(3)
    x = torch.rand(2, 3, 9, 9)
    layer = Strialux(3, 1, 5, padding=2)
    k = plain.strialux_bank(layer).detach()
    summed = F.conv2d(x.sum(1, keepdim=True), k[:, :1], padding=2)
    torch.testing.assert_close(layer(x), summed, rtol=1e-5, atol=1e-5)
    single = Strialux(1, 1, 5, padding=2)
    out = single(x.flatten(0, 1)[:, None]).view_as(x)  # the recipe: one kernel per channel
    k1 = plain.strialux_bank(single).detach()
    want = F.conv2d(x.flatten(0, 1)[:, None], k1, padding=2).view_as(x)
    torch.testing.assert_close(out, want)
    kornia = pytest.importorskip("kornia")
    torch.testing.assert_close(out, kornia.filters.filter2d(x, k1[0], border_type="constant"))


# --- similarity -----------------------------------------------------------------


def masks(shape=(4, 8, 8), seed=5):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(shape, generator=g), (torch.rand(shape, generator=g) > 0.6).float()


def count_scores(x, y):
    inter, union = np.count_nonzero(x & y), np.count_nonzero(x | y)
    return inter / union if union else 0.0, 2 * inter / (inter + union) if union else 0.0


def test_a_batch_is_pooled_and_per_image_scores_by_a_loop():
    X, Y = masks()
    pooled = count_scores(X.numpy() > 0.5, Y.numpy() > 0.5)
    assert (jaccard_index(X, Y), dice_coeff(X, Y)) == pytest.approx(pooled, rel=1e-7)
    per_image = torch.tensor([dice_coeff(x, y) for x, y in zip(X, Y, strict=True)])
    want = [count_scores(x.numpy() > 0.5, y.numpy() > 0.5)[1] for x, y in zip(X, Y, strict=True)]
    torch.testing.assert_close(per_image, torch.tensor(want).float(), rtol=1e-6, atol=0)
    classification = pytest.importorskip("torchmetrics.functional.classification")
    peer = classification.binary_f1_score(X, Y.long(), multidim_average="samplewise")
    torch.testing.assert_close(per_image, peer, rtol=1e-6, atol=0)
    per_image_j = [jaccard_index(x, y) for x, y in zip(X, Y, strict=True)]
    peer_j = [classification.binary_jaccard_index(x, y.long()) for x, y in zip(X, Y, strict=True)]
    torch.testing.assert_close(torch.tensor(per_image_j), torch.stack(peer_j), rtol=1e-6, atol=0)


def test_masks_of_different_shapes_broadcast_and_the_shape_check():
    g = torch.Generator().manual_seed(2)
    X, Y = torch.rand(2, 1, 8, 8, generator=g), torch.rand(2, 8, 8, generator=g) > 0.5
    # Every channel-less mask is paired with every image: (2, 2, 8, 8).
    bx, by = torch.broadcast_tensors(X, Y)
    assert bx.shape == (2, 2, 8, 8)
    want = count_scores(bx.numpy() > 0.5, by.numpy())
    assert (jaccard_index(X, Y), dice_coeff(X, Y)) == pytest.approx(want, rel=1e-7)
    paired = count_scores(X.squeeze(1).numpy() > 0.5, Y.numpy())
    assert jaccard_index(X.squeeze(1), Y) == pytest.approx(paired[0], rel=1e-7)  # the recipe
    assert jaccard_index(X, Y) != pytest.approx(paired[0])
    classification = pytest.importorskip("torchmetrics.functional.classification")
    with pytest.raises(RuntimeError, match="same shape"):
        classification.binary_jaccard_index(X, Y.long())
    peer = classification.binary_jaccard_index(X.squeeze(1), Y.long())
    assert jaccard_index(X.squeeze(1), Y) == pytest.approx(float(peer), rel=1e-6)


def test_identical_masks_and_the_exact_ratio():
    _, Y = masks()
    assert jaccard_index(Y, Y) < 1.0 and dice_coeff(Y, Y) < 1.0
    with mock.patch.object(similarity, "EPS", 0.0):  # the recipe: exact ratios
        exact = jaccard_index(Y, Y), dice_coeff(Y, Y)
        with pytest.raises(ZeroDivisionError):
            jaccard_index(torch.zeros(3), torch.zeros(3))
    assert exact == (1.0, 1.0)
    classification = pytest.importorskip("torchmetrics.functional.classification")
    assert classification.binary_jaccard_index(Y, Y.long()) == 1.0


def test_nan_counts_as_not_set_and_dropping_it():
    X, Y = masks((64,))
    X[::5] = float("nan")
    x, y = X.numpy(), Y.numpy() > 0.5
    assert jaccard_index(X, Y) == pytest.approx(count_scores(x > 0.5, y)[0], rel=1e-7)
    keep = ~X.isnan()
    got = jaccard_index(X[keep], Y[keep])  # the recipe: score the set positions only
    k = ~np.isnan(x)
    assert got == pytest.approx(count_scores(x[k] > 0.5, y[k])[0], rel=1e-7)
    classification = pytest.importorskip("torchmetrics.functional.classification")
    target = torch.where(keep, Y.long(), -1)
    peer = classification.binary_jaccard_index(X.nan_to_num(0.0), target, ignore_index=-1)
    assert got == pytest.approx(float(peer), rel=1e-6)


def test_logits_need_a_zero_threshold():
    X, Y = masks()
    logits = (X - 0.3) * 8  # above 0 where X > 0.3
    assert jaccard_index(logits, Y) != jaccard_index(logits, Y, TH=0.0)
    want = count_scores(logits.numpy() > 0, Y.numpy() > 0.5)
    got = jaccard_index(logits, Y, TH=0.0), dice_coeff(logits, Y, TH=0.0)  # the recipe
    assert got == pytest.approx(want, rel=1e-7)
    classification = pytest.importorskip("torchmetrics.functional.classification")
    peer = (
        classification.binary_jaccard_index(logits, Y.long()),
        classification.binary_f1_score(logits, Y.long()),
    )
    assert got == pytest.approx([float(p) for p in peer], rel=1e-6)


def test_threshold_defaults_differ_and_an_explicit_threshold():
    X, Y = masks()
    x = X.numpy()
    assert jaccard_index(x, Y) == jaccard_index(X, Y)  # TH=None reads an array
    with pytest.raises(AttributeError):
        dice_coeff(x, Y)  # TH=0.5 needs a tensor
    got = jaccard_index(X, Y, TH=0.5), dice_coeff(X, Y, TH=0.5)  # the recipe: one threshold
    assert got == pytest.approx(count_scores(x > 0.5, Y.numpy() > 0.5), rel=1e-7)
    assert (jaccard_index(x, Y, TH=None), dice_coeff(x, Y, TH=None)) == got
    classification = pytest.importorskip("torchmetrics.functional.classification")
    peer = (
        classification.binary_jaccard_index(X, Y.long(), threshold=0.5),
        classification.binary_f1_score(X, Y.long(), threshold=0.5),
    )
    assert got == pytest.approx([float(p) for p in peer], rel=1e-6)
