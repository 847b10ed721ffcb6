"""Synthetic clustered data sets of any size: a Gaussian mixture with uneven cluster sizes and
spreads, queries drawn from the same mixture; and the same mixture with varied norms, for maximum
inner-product search."""

from __future__ import annotations

import numpy as np

POINTS_PER_CLUSTER = 500
# The mixture for maximum inner-product search: each vector (base and query) keeps its direction
# and gets a norm drawn log-uniform over this range, so that long vectors win many queries and
# the nearest by inner product is seldom the nearest by L2.
MIPS_NORMS = (0.5, 4.0)


def build(n: int, dim: int, num_queries: int, seed: int) -> tuple[np.ndarray, np.ndarray, dict]:
    rng = np.random.default_rng(seed)
    clusters = max(8, n // POINTS_PER_CLUSTER)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    # Zipf-like weights and log-normal spreads: some dense large clusters, some sparse small ones.
    weights = 1.0 / np.arange(1, clusters + 1) ** 0.5
    weights /= weights.sum()
    spreads = (0.35 * rng.lognormal(0.0, 0.3, clusters)).astype(np.float32)

    def draw(count: int) -> np.ndarray:
        label = rng.choice(clusters, size=count, p=weights)
        out = np.empty((count, dim), np.float32)
        for c0 in range(0, count, 65536):
            lab = label[c0:c0 + 65536]
            noise = rng.standard_normal((len(lab), dim), dtype=np.float32)
            out[c0:c0 + len(lab)] = centres[lab] + spreads[lab, None] * noise
        return out

    base, queries = draw(n), draw(num_queries)
    meta = {
        "source": "Gaussian mixture",
        "clusters": clusters,
        "cluster_weights": "proportional to 1/sqrt(rank)",
        "spread": "0.35 x lognormal(0, 0.3) per cluster, centres standard normal",
    }
    return base, queries, meta


def build_mips(n: int, dim: int, num_queries: int, seed: int) -> tuple[np.ndarray, np.ndarray, dict]:
    """The clustered mixture of build(), each vector rescaled to a norm drawn log-uniform over
    MIPS_NORMS (independently of its direction)."""
    base, queries, meta = build(n, dim, num_queries, seed)
    rng = np.random.default_rng(seed + 1)
    low, high = np.log(MIPS_NORMS[0]), np.log(MIPS_NORMS[1])
    for x in (base, queries):
        norms = np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float64))
        target = np.exp(rng.uniform(low, high, len(x)))
        x *= (target / norms).astype(np.float32)[:, None]
    meta.update(source="Gaussian mixture with varied norms",
                norms=f"each vector rescaled to a norm drawn log-uniform over [{MIPS_NORMS[0]}, {MIPS_NORMS[1]}]")
    return base, queries, meta
