#!/usr/bin/env python3
"""Writes a corpus of distinct CFDI files for benchmarks.

Each output file is one of the sample CFDI and withholding certificates
(every well-formed one found under the fixtures folder), given its own UUID
in its TimbreFiscalDigital (one is added when the sample has none) and, when
the sample is smaller than the target size, grown to it. The output is
deterministic for a given seed.

    gen_corpus.py OUTPUT_DIR [COUNT] [--size BYTES] [--grow HOW] [--seed N]
                  [--fixtures DIR] [--subdirs N]

COUNT defaults to 10000, --size to 8192. With --subdirs N the files are
spread over N subfolders (the readers walk folder trees).

--grow says how a sample reaches the size:
  stamped  (default) the way real files are this large: empty certificate
           and seal attributes get values of their real lengths (every file
           SAT stamps carries its issuer's certificate, some 2 KB of Base64,
           and three seals), then each kind repeats the element that repeats
           in real files of that kind: line items of an invoice, related
           documents of a payment, perceptions of a payroll, withheld taxes
           of a certificate. A payment or payroll CFDI keeps its one line item,
           as SAT requires.
  items    repeats the last line item of every CFDI (payments and payrolls
           too) and nothing else: a worst case with some three times the
           line-item rows of the stamped corpus.
"""
import argparse
import os
import random
import re
import sys
import uuid
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FIXTURES = os.path.normpath(os.path.join(HERE, "..", "tests", "data", "fixtures", "cfdi"))

TFD_NS = b"http://www.sat.gob.mx/TimbreFiscalDigital"


def load_templates(folder):
    templates = []
    for dirpath, _, names in sorted(os.walk(folder)):
        for name in sorted(names):
            if not name.lower().endswith(".xml"):
                continue
            path = os.path.join(dirpath, name)
            data = open(path, "rb").read()
            try:
                root = ET.fromstring(data)
            except ET.ParseError:
                continue
            local = root.tag.rsplit("}", 1)[-1]
            if local not in ("Comprobante", "Retenciones"):
                continue
            templates.append((name, data))
    return templates


def root_prefix(data):
    m = re.search(rb"<([A-Za-z_][\w.-]*:)?(Comprobante|Retenciones)[\s>/]", data)
    return (m.group(1) or b"", m.group(2)) if m else (b"", b"Comprobante")


def grow_element(data, size, name):
    """Repeats the last element `name` (any prefix) until the document reaches
    `size` bytes; unchanged when there is none."""
    starts = list(re.finditer(rb"<([A-Za-z_][\w.-]*:)?" + name + rb"[\s>/]", data))
    if not starts or len(data) >= size:
        return data
    start = starts[-1].start()
    prefix = starts[-1].group(1) or b""
    close = b"</" + prefix + name + b">"
    tag_end = data.index(b">", start)
    if data[tag_end - 1:tag_end] == b"/":
        end = tag_end + 1
    else:
        end = data.index(close, start) + len(close)
    item = data[start:end]
    copies = max(0, (size - len(data) + len(item) - 1) // len(item))
    return data[:end] + (b"\n" + item) * copies + data[end:]


# Real lengths of the stamping values, in Base64 characters: a CSD
# certificate, and an RSA-2048 seal.
CERTIFICATE_CHARS = 1988
SEAL_CHARS = 344
B64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def fill_stamp(data, rng):
    """Gives empty certificate and seal attributes values of their real length."""
    def filler(chars):
        body = bytes(B64[rng.randrange(64)] for _ in range(chars - 1))
        return body + b"="

    def fill(match):
        name = match.group(1)
        chars = CERTIFICATE_CHARS if name.lower().startswith(b"cert") else SEAL_CHARS
        return b" " + name + b'="' + filler(chars) + b'"'

    return re.sub(rb"\s(Certificado|certificado|Cert|Sello|sello|SelloCFD|selloCFD|SelloSAT|selloSAT)=\"\"",
                  fill, data)


def repeating_element(data):
    """The element that repeats in real files of this sample's kind."""
    if root_prefix(data)[1] == b"Retenciones":
        return b"ImpRetenidos"
    if re.search(rb"<([\w.-]+:)?Pagos[\s>]", data):
        return b"DoctoRelacionado"
    if re.search(rb"<([\w.-]+:)?Nomina[\s>]", data):
        return b"Percepcion"
    return b"Concepto"


def grow(data, size, how="stamped", rng=None):
    if how == "items":
        return grow_element(data, size, b"Concepto")
    data = fill_stamp(data, rng or random.Random(0))
    return grow_element(data, size, repeating_element(data))


def set_uuid(data, new_uuid):
    u = new_uuid.encode()
    pattern = rb"(<[\w.-]*:?TimbreFiscalDigital\b[^>]*?\sUUID\s*=\s*[\"'])[^\"']*([\"'])"
    out, n = re.subn(pattern, lambda m: m.group(1) + u + m.group(2), data, count=1)
    if n:
        return out
    prefix, root = root_prefix(data)
    tfd = (b'<tfd:TimbreFiscalDigital xmlns:tfd="' + TFD_NS + b'" Version="1.1" UUID="' + u +
           b'" FechaTimbrado="2023-01-01T12:00:00" RfcProvCertif="SAT970701NN3" SelloCFD=""'
           b' NoCertificadoSAT="00001000000504465028" SelloSAT=""/>')
    close_compl = b"</" + prefix + b"Complemento>"
    if close_compl in data:
        return data.replace(close_compl, tfd + close_compl, 1)
    empty_compl = re.search(rb"<" + re.escape(prefix) + rb"Complemento\s*/>", data)
    if empty_compl:
        return (data[:empty_compl.start()] + b"<" + prefix + b"Complemento>" + tfd + close_compl
                + data[empty_compl.end():])
    close_root = b"</" + prefix + root + b">"
    at = data.rfind(close_root)
    if at < 0:
        return data
    return data[:at] + b"<" + prefix + b"Complemento>" + tfd + close_compl + data[at:]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("count", nargs="?", type=int, default=10000)
    ap.add_argument("--size", type=int, default=8192)
    ap.add_argument("--grow", choices=("stamped", "items"), default="stamped")
    ap.add_argument("--seed", type=int, default=20240101)
    ap.add_argument("--fixtures", default=DEFAULT_FIXTURES)
    ap.add_argument("--subdirs", type=int, default=0)
    args = ap.parse_args(argv)

    templates = load_templates(args.fixtures)
    if not templates:
        sys.exit("no sample CFDI found under " + args.fixtures)
    rng = random.Random(args.seed)
    grown = [(name, grow(data, args.size, args.grow, rng)) for name, data in templates]
    os.makedirs(args.output, exist_ok=True)
    total = 0
    for i in range(args.count):
        name, data = grown[i % len(grown)]
        new_uuid = str(uuid.UUID(int=rng.getrandbits(128), version=4)).upper()
        out = set_uuid(data, new_uuid)
        folder = args.output
        if args.subdirs > 0:
            folder = os.path.join(folder, "d%03d" % (i % args.subdirs))
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "%06d_%s.xml" % (i, new_uuid)), "wb") as f:
            f.write(out)
        total += len(out)
    print("%d files, %d templates, %.1f KB average" % (args.count, len(templates),
                                                     total / max(1, args.count) / 1024.0))


if __name__ == "__main__":
    main()
