// The ombrik extension module: metadata and registration of every part, in order.
#include "bindings.h"

NB_MODULE(ombrik, m) {
    m.doc() = "ombrik: Quantized Approximate Nearest Neighbors (Flat, IVF, PQ, re-ranking)";
    m.attr("__version__") = "0.1.0a2";
    ombrik::bind_functions(m);
    ombrik::bind_index(m);
    ombrik::bind_ivf(m);
    ombrik::bind_graph(m);
    ombrik::bind_refine(m);
    ombrik::bind_pq(m);
    ombrik::bind_factory(m);
    ombrik::bind_persistence(m);
}
