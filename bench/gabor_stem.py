"""GaborConv2d.from_conv on the 7 x 7 stem of a pretrained ResNet-18.

Loads ``timm/resnet18.a1_in1k`` from the model hub (huggingface_hub and
safetensors; the network is built here, a plain ResNet-18 with the hub's key
names), fits a GaborConv2d to its stem convolution, first to the weights alone
and then to the output of the stem's batch norm and ReLU on views of the sample
photos that ship with scikit-image, and prints the energy explained and how often
the network's top-1 class with the Gabor stem agrees with the original's: on the
views it was fitted on, and on views of the photos it was not.

    .venv/bin/python bench/gabor_stem.py [--threads 4] [--image-steps 600]

Needs huggingface_hub, safetensors and scikit-image (not the project's
requirements) and the model hub.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from quelmina.module.layers.gabor import GaborConv2d

MEAN = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
STD = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1)
# Photos of scikit-image's own data directory (no download): colour ones and grey.
PHOTOS = (
    "astronaut chelsea coffee rocket camera coins moon page text clock brick grass gravel"
    " hubble_deep_field immunohistochemistry retina cell logo microaneurysms"
).split()


class Block(nn.Module):
    def __init__(self, cin: int, cout: int, stride: int) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.downsample = None
        if stride != 1 or cin != cout:
            self.downsample = nn.Sequential(
                nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout)
            )

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out = self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x)))))
        return F.relu(out + (x if self.downsample is None else self.downsample(x)))


class ResNet18(nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        self.act1 = nn.ReLU()
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        widths = (64, 128, 256, 512)
        for i, w in enumerate(widths):
            cin = widths[max(i - 1, 0)]
            setattr(
                self,
                f"layer{i + 1}",
                nn.Sequential(Block(cin, w, 1 if i == 0 else 2), Block(w, w, 1)),
            )
        self.fc = nn.Linear(512, 1000)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.maxpool(self.act1(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(x.mean((2, 3)))


def pretrained() -> ResNet18:
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file

    model = ResNet18()
    model.load_state_dict(load_file(hf_hub_download("timm/resnet18.a1_in1k", "model.safetensors")))
    return model.eval()


def views(names: list[str]) -> torch.Tensor:
    """Ten 224 x 224 views of each photo: the centre and four corners of it resized
    to 240 on its shorter side, each also mirrored; normalised as the model was."""
    import skimage.data

    out = []
    for name in names:
        img = np.asarray(getattr(skimage.data, name)())
        if img.ndim == 2:
            img = np.stack([img] * 3, -1)
        x = torch.from_numpy(
            img[..., :3].astype(np.float32) / (255.0 if img.dtype == np.uint8 else img.max())
        )
        x = x.permute(2, 0, 1).unsqueeze(0)
        h, w = x.shape[-2:]
        scale = 240 / min(h, w)
        x = F.interpolate(
            x, size=(round(h * scale), round(w * scale)), mode="bicubic", antialias=True
        )
        h, w = x.shape[-2:]
        c = 224
        for top, left in (
            ((h - c) // 2, (w - c) // 2),
            (0, 0),
            (0, w - c),
            (h - c, 0),
            (h - c, w - c),
        ):
            crop = x[..., top : top + c, left : left + c]
            out += [crop, crop.flip(-1)]
    return (torch.cat(out).clamp(0, 1) - MEAN) / STD


def top1(model: nn.Module, x: torch.Tensor) -> torch.Tensor:
    with torch.no_grad():
        return torch.cat([model(x[i : i + 16]).argmax(1) for i in range(0, len(x), 16)])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--image-steps", type=int, default=600)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    model = pretrained()
    fit_names, held_names = PHOTOS[0::2], PHOTOS[1::2]
    fit, held = views(fit_names), views(held_names)
    want_fit, want_held = top1(model, fit), top1(model, held)
    conv = model.conv1
    print(f"{len(fit)} views of {len(fit_names)} photos to fit on,", end=" ")
    print(f"{len(held)} of {len(held_names)} held out")

    def agreement(layer: nn.Module) -> tuple[float, float]:
        model.conv1 = layer
        try:
            return (
                float((top1(model, fit) == want_fit).float().mean()),
                float((top1(model, held) == want_held).float().mean()),
            )
        finally:
            model.conv1 = conv

    rows = []
    layer, report = GaborConv2d.from_conv(conv)
    rows.append(("weights alone", report, agreement(layer)))
    layer, report = GaborConv2d.from_conv(
        conv,
        fit,
        after=nn.Sequential(model.bn1, model.act1),
        image_steps=args.image_steps,
        generator=torch.Generator().manual_seed(0),
    )
    rows.append((f"+ {args.image_steps} steps on bn1+ReLU output", report, agreement(layer)))
    print(f"{torch.get_num_threads()} threads")
    # For scale: how far the network's decisions move for an error of the stem's
    # output of that size that is not a Gabor bank's, the original weights plus
    # Gaussian noise of 2 % of their standard deviation.
    noisy = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
    after = nn.Sequential(model.bn1, model.act1)
    with torch.no_grad():
        gen = torch.Generator().manual_seed(0)
        noise = torch.randn(conv.weight.shape, generator=gen)
        noisy.weight.copy_(conv.weight + 0.02 * conv.weight.std() * noise)
        want, got = after(conv(fit)), after(noisy(fit))
        mean = want.mean((0, 2, 3), keepdim=True)
        explained = 1 - float((got - want).square().sum() / (want - mean).square().sum())
    a_fit, a_held = agreement(noisy)
    print(
        f"the weights + 2 % noise, for scale: output explained {explained:.3f},"
        f" top-1 agreement {a_fit:.3f} (fitted views) {a_held:.3f} (held-out views)"
    )
    for label, rep, (a_fit, a_held) in rows:
        out = rep["output_explained"]
        print(
            f"{label}: energy explained {rep['energy_explained']:.3f}"
            f" (spectral start {rep['energy_explained_start']:.3f}),"
            f" output explained {'-' if out is None else f'{out:.3f}'},"
            f" top-1 agreement {a_fit:.3f} (fitted views) {a_held:.3f} (held-out views),"
            f" at a bound {rep['at_bound']}, {rep['seconds']:.1f} s"
        )


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - start:.1f} s")
