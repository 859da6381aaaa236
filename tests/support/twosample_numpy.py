"""The two-sample permutation test written out in plain NumPy, one
relabelling at a time: the oracle of the tests and the peer of the benchmark."""

import numpy as np


def cosine_kernel(Z, dtype=np.float32):
    norms = np.linalg.norm(Z, axis=1, keepdims=True)
    norms[norms == 0] = 1  # a zero row is similar to nothing
    Zn = (Z / norms).astype(dtype)
    return Zn @ Zn.T


def sq_from_labels(K, lab_x, n_x, lab_y, n_y):
    K_labx = K @ lab_x
    sum_x = lab_x @ K_labx
    diag_x = np.sum(K.diagonal() * lab_x)
    K_laby = K @ lab_y
    sum_y = lab_y @ K_laby
    diag_y = np.sum(K.diagonal() * lab_y)
    sum_xy = lab_x @ K_laby
    denom_x, denom_y = n_x * (n_x - 1), n_y * (n_y - 1)
    result = 0.0
    if denom_x > 0:
        result += (sum_x - diag_x) / denom_x
    if denom_y > 0:
        result += (sum_y - diag_y) / denom_y
    if n_x > 0 and n_y > 0:
        result -= (2 * sum_xy) / (n_x * n_y)
    return 0.0 if result < 0 else result


def permutation_test(X, Y, kernel="cosine", n_permutations=1000, random_state=None,
                     subsample=None, dtype=np.float32):
    if random_state is not None:
        np.random.seed(random_state)
    if subsample is not None:
        if len(X) > subsample:
            X = X[np.random.choice(len(X), subsample, replace=False)]
        if len(Y) > subsample:
            Y = Y[np.random.choice(len(Y), subsample, replace=False)]
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    N = n_x + n_y
    if callable(kernel):
        K = kernel(Z)
    elif kernel == "cosine":
        K = cosine_kernel(Z, dtype)
    else:
        raise ValueError("Unknown kernel specified.")
    lab_x = np.zeros(N, dtype=dtype)
    lab_x[:n_x] = 1.0
    observed = np.sqrt(sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y))
    count = 0
    for _ in range(n_permutations):
        perm = np.random.permutation(N)
        lab_x = np.zeros(N, dtype=dtype)
        lab_x[perm[:n_x]] = 1.0
        if np.sqrt(sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y)) >= observed:
            count += 1
    return observed, (count + 1) / (n_permutations + 1)
