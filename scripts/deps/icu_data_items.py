#!/usr/bin/env python3
"""Lists the items of ICU's prebuilt data that an ICU data filter file keeps.

ICU's source package ships its data prebuilt (data/in/icudtNNl.dat) without
the data sources, and ICU's configure applies ICU_DATA_FILTER_FILE only when
it builds the data from those sources. This applies the same filter file to
the prebuilt archive instead: it asks ICU's own build rules
(data/BUILDRULES.py) for the requests of the categories whose items can be
told apart in the archive, with each converter's source named after its
item, runs ICU's own filtration (icutools.databuilder) over them, and prints
the items that the surviving requests make, one a line, as icupkg's -x and
-a take them.

A filter that this cannot apply exactly is refused rather than guessed at:
one whose strategy is not "additive" (every category it does not name would
have to be kept whole), one that names a category outside those below, one
whose kept items are not in the archive, and one that names a file that no
request has (a misspelt converter would otherwise drop out unseen).

Usage: icu_data_items.py ICU_SOURCE_DIR FILTER_FILE ARCHIVE
"""
import argparse
import os
import subprocess
import sys


def die(message):
    print("icu_data_items.py: error: %s" % message, file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source", help="ICU's source folder (icu/source)")
    parser.add_argument("filter_file", help="the ICU data filter file")
    parser.add_argument("archive", help="the prebuilt data archive")
    options = parser.parse_args()

    data_dir = os.path.join(options.source, "data")
    sys.path.insert(0, os.path.join(options.source, "python"))
    sys.path.insert(0, data_dir)
    from icutools.databuilder import OutFile, TmpFile
    from icutools.databuilder import __main__ as databuilder
    from icutools.databuilder import filtration
    from icutools.databuilder.request_types import ListRequest
    import BUILDRULES

    listing = subprocess.run(["icupkg", "-l", options.archive],
                             check=True,
                             capture_output=True,
                             text=True).stdout
    items = set(listing.split())

    class ArchiveIO(databuilder.IO):
        """The source folder, with each converter's mapping source named
        after its item in the archive (the sources themselves are not
        shipped)."""

        def glob(self, pattern):
            if pattern == "mappings/*.ucm":
                return sorted("mappings/%s.ucm" % item[:-len(".cnv")]
                              for item in items
                              if "/" not in item and item.endswith(".cnv"))
            return super().glob(pattern)

    # The categories whose requests name their items one for one.
    generators = {
        "cnvalias": BUILDRULES.generate_cnvalias,
        "conversion_mappings": BUILDRULES.generate_conversion_mappings,
        "normalization": BUILDRULES.generate_normalization,
        "stringprep": BUILDRULES.generate_stringprep,
    }

    config = databuilder.Config(
        argparse.Namespace(filter_file=options.filter_file,
                           seqmode="sequential",
                           include_uni_core_data=False))
    if config.strategy != "additive":
        die("%s: the strategy must be \"additive\"" % options.filter_file)
    features = config.filters_json_data.get("featureFilters", {})
    for key in config.filters_json_data:
        if key not in ("strategy", "featureFilters"):
            die("%s: \"%s\" cannot be applied to prebuilt data" %
                (options.filter_file, key))
    for category in features:
        if category not in generators:
            die("%s: category \"%s\" cannot be applied to prebuilt data" %
                (options.filter_file, category))

    io = ArchiveIO(data_dir)
    common_vars = {
        "SRC_DIR": data_dir,
        "IN_DIR": data_dir,
        "OUT_DIR": "out",
        "TMP_DIR": "tmp",
        "FILTERS_DIR": config.filter_dir,
        "CWD_DIR": os.getcwd(),
        "INDEX_NAME": "res_index",
        "ICUDATA_CHAR": "l",
    }
    requests = []
    for generate in generators.values():
        requests += generate(config, io, common_vars)
    all_inputs = {}
    for request in requests:
        all_inputs.setdefault(request.category, set()).update(
            os.path.splitext(os.path.basename(f.filename))[0]
            for f in request.all_input_files())
    # The package's list, as BUILDRULES.generate ends with it: the
    # filtration expects this request of no category.
    requests.append(
        ListRequest(name="icudata_list",
                    variable_name="icudata_all_output_files",
                    output_file=TmpFile("icudata.lst"),
                    include_tmp=False))
    requests = filtration.apply_filters(requests, config, io)

    kept = set()
    kept_by_category = {}
    for request in requests:
        for f in request.all_output_files():
            if isinstance(f, OutFile):
                kept.add(f.filename)
                kept_by_category.setdefault(request.category, set()).add(
                    f.filename)
    for category, rule in features.items():
        if rule != "exclude" and not kept_by_category.get(category):
            die("%s: category \"%s\" keeps nothing" %
                (options.filter_file, category))
        if (isinstance(rule, dict) and "includelist" in rule and
                rule.get("filterType", "file-stem") == "file-stem"):
            for stem in rule["includelist"]:
                if stem not in all_inputs.get(category, set()):
                    die("%s: \"%s\" is not a file of category \"%s\"" %
                        (options.filter_file, stem, category))
    missing = sorted(kept - items)
    if missing:
        die("the archive lacks %s" % ", ".join(missing))
    for item in sorted(kept):
        print(item)


if __name__ == "__main__":
    main()
