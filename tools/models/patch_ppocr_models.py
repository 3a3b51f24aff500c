#!/usr/bin/python3
"""Rewrites the PP-OCRv4 text detector and recogniser so that OpenCV 4.6's ONNX importer accepts
them and computes what the originals compute.

    patch_ppocr_models.py DET_IN REC_IN OUT_DIR [WIDTH ...]

writes OUT_DIR/ppocr_det.onnx and, per width, OUT_DIR/ppocr_rec_<WIDTH>.onnx whose input is fixed
at 1x3x48xWIDTH (the importer fixes every reshape at import, so one file serves one width). The
reader uses the widths it finds. Run with the system Python, which has Debian's python3-onnx.

What the importer refuses or misreads, and what is done about it:
- Clip with its bounds given as inputs (opset 11): the importer reads them only as attributes.
- Constant nodes: moved to initializers, so every rewrite below sees constants in one place.
- Shape nodes on dynamic sizes: with the batch at 1 and the recogniser's width fixed, every
  shape is known; Shape and the arithmetic on its result fold into constants.
- The layer-norm scale x(1,T,C) * gamma(C): the importer scales along axis 1 (T), not the last
  axis; a MatMul with diag(gamma) scales the last axis.
"""

import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference


def initializers(graph):
    return {t.name: t for t in graph.initializer}


def constants_to_initializers(graph):
    kept = []
    for node in graph.node:
        if node.op_type == "Constant" and len(node.attribute) == 1 and node.attribute[0].name == "value":
            tensor = onnx.TensorProto()
            tensor.CopyFrom(node.attribute[0].t)
            tensor.name = node.output[0]
            graph.initializer.append(tensor)
        else:
            kept.append(node)
    del graph.node[:]
    graph.node.extend(kept)


def fix_input_dims(graph, dims):
    """dims: one entry per input dimension, None to leave it as it is."""
    for value in graph.input:
        if value.name in initializers(graph):
            continue
        for dim, size in zip(value.type.tensor_type.shape.dim, dims):
            if size is not None:
                dim.ClearField("dim_param")
                dim.dim_value = size


def clip_bounds_to_attributes(graph):
    inits = initializers(graph)
    for node in graph.node:
        if node.op_type != "Clip" or len(node.input) == 1:
            continue
        bounds = list(node.input[1:])
        for name, bound in zip(("min", "max"), bounds):
            if bound == "":
                continue
            if bound not in inits:
                raise SystemExit(f"Clip {node.name or node.output[0]}: bound {bound} is not a constant")
            value = float(numpy_helper.to_array(inits[bound]).reshape(()))
            node.attribute.append(helper.make_attribute(name, value))
        del node.input[1:]


def _fold(node, values):
    """The value of node when every input is a known constant, or None when it is not folded here."""
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    x = [values.get(name) for name in node.input]
    op = node.op_type
    if op == "Cast":
        return x[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attrs["to"]])
    if op == "Concat":
        return np.concatenate(x, axis=attrs["axis"])
    if op == "Slice":
        if "starts" in attrs:  # opset 9: bounds as attributes
            starts, ends = attrs["starts"], attrs["ends"]
            axes = attrs.get("axes", list(range(len(starts))))
            steps = [1] * len(starts)
        else:
            starts, ends = list(x[1]), list(x[2])
            axes = list(x[3]) if len(x) > 3 and x[3] is not None else list(range(len(starts)))
            steps = list(x[4]) if len(x) > 4 and x[4] is not None else [1] * len(starts)
        index = [slice(None)] * x[0].ndim
        for s, e, a, st in zip(starts, ends, axes, steps):
            index[int(a)] = slice(int(s), int(e), int(st))
        return x[0][tuple(index)]
    if op == "Squeeze":
        return np.squeeze(x[0], axis=tuple(attrs["axes"]))
    if op == "Unsqueeze":
        out = x[0]
        for a in sorted(attrs["axes"]):
            out = np.expand_dims(out, a)
        return out
    if op == "Gather":
        return np.take(x[0], x[1], axis=attrs.get("axis", 0))
    return None


def fold_shapes(model):
    """Replaces Shape nodes of statically known tensors, and what is computed from them, by constants."""
    while True:
        inferred = shape_inference.infer_shapes(model)
        shapes = {}
        for value in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
            tensor_type = value.type.tensor_type
            if not tensor_type.HasField("shape"):  # rank unknown, not a scalar
                continue
            dims = tensor_type.shape.dim
            if all(d.HasField("dim_value") for d in dims):
                shapes[value.name] = [d.dim_value for d in dims]
        graph = model.graph
        values = {name: numpy_helper.to_array(t) for name, t in initializers(graph).items()}
        changed = False
        kept = []
        for node in graph.node:
            value = None
            if node.op_type == "Shape" and node.input[0] in shapes:
                value = np.array(shapes[node.input[0]], dtype=np.int64)
            elif all(name in values for name in node.input if name):
                value = _fold(node, values)
            if value is None:
                kept.append(node)
                continue
            values[node.output[0]] = value
            graph.initializer.append(numpy_helper.from_array(np.asarray(value), node.output[0]))
            changed = True
        del graph.node[:]
        graph.node.extend(kept)
        if not changed:
            break
    leftover = [n.output[0] for n in model.graph.node if n.op_type == "Shape"]
    if leftover:
        raise SystemExit(f"shapes still unknown: {leftover}")


def layer_norm_scale_to_matmul(graph):
    inits = initializers(graph)
    for node in graph.node:
        if node.op_type != "Mul" or node.input[1] not in inits:
            continue
        gamma = numpy_helper.to_array(inits[node.input[1]])
        if gamma.ndim != 1 or gamma.size == 1:
            continue
        name = node.input[1] + ".diag"
        graph.initializer.append(numpy_helper.from_array(np.diag(gamma).astype(gamma.dtype), name))
        node.op_type = "MatMul"
        node.input[1] = name


def drop_unused_initializers(graph):
    used = {name for node in graph.node for name in node.input}
    used |= {o.name for o in graph.output}
    kept = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    # Inputs that name initializers (older exporters list them) go with them.
    names = {t.name for t in kept}
    inputs = [i for i in graph.input if i.name not in initializers(graph) or i.name in names]
    del graph.input[:]
    graph.input.extend(inputs)


def common_patches(model, input_dims):
    graph = model.graph
    constants_to_initializers(graph)
    fix_input_dims(graph, input_dims)
    clip_bounds_to_attributes(graph)
    fold_shapes(model)
    layer_norm_scale_to_matmul(graph)
    drop_unused_initializers(graph)
    # Shapes recorded for the dynamic originals would contradict the fixed ones.
    del graph.value_info[:]


def save(model, path):
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


# A few widths: a crop is padded to the next one, and each width is one more file to load.
DEFAULT_WIDTHS = (160, 320, 640, 960)


def main(argv):
    if len(argv) < 4:
        raise SystemExit(__doc__)
    det_in, rec_in, out_dir = argv[1], argv[2], argv[3]
    widths = [int(w) for w in argv[4:]] or list(DEFAULT_WIDTHS)
    if any(w <= 0 or w % 8 for w in widths):
        raise SystemExit("widths must be positive multiples of 8")
    os.makedirs(out_dir, exist_ok=True)

    det = onnx.load(det_in)
    common_patches(det, [1, None, None, None])
    save(det, os.path.join(out_dir, "ppocr_det.onnx"))

    for width in widths:
        rec = onnx.load(rec_in)
        common_patches(rec, [1, 3, 48, width])
        save(rec, os.path.join(out_dir, f"ppocr_rec_{width}.onnx"))


if __name__ == "__main__":
    main(sys.argv)
