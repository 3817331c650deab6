"""Questions a user would ask of the codeknow example, with the answers a user would accept.

Each answer is ``<path relative to the indexed tree>::<qualname>``; a
question is answered when one of its answers is among the first hits of
``codeknow query TEXT --kind content``. Used by the tests (on small trees
copied from these files) and by bench/codeknow_figures.py (on whole trees).
"""

# Asked of the Python standard library (the directory that holds os.py).
STDLIB_QUESTIONS = [
    (
        "decode a JSON document into Python objects",
        {
            "json/__init__.py::loads",
            "json/__init__.py::load",
            "json/decoder.py::JSONDecoder.decode",
            "json/decoder.py::JSONDecoder.raw_decode",
        },
    ),
    ("copy a directory tree recursively", {"shutil.py::copytree"}),
    (
        "encode binary data as base64",
        {"base64.py::b64encode", "base64.py::standard_b64encode", "base64.py::encodebytes"},
    ),
    (
        "parse the command line arguments of a program",
        {
            "argparse.py::ArgumentParser",
            "argparse.py::ArgumentParser.parse_args",
            "argparse.py::ArgumentParser.parse_known_args",
        },
    ),
    (
        "check whether a file name matches a shell wildcard pattern",
        {"fnmatch.py::fnmatch", "fnmatch.py::fnmatchcase"},
    ),
    (
        "send an email message through an SMTP server",
        {"smtplib.py::SMTP.sendmail", "smtplib.py::SMTP.send_message"},
    ),
    (
        "percent-encode special characters in a URL",
        {"urllib/parse.py::quote", "urllib/parse.py::quote_plus", "urllib/parse.py::quote_from_bytes"},
    ),
    (
        "show the differences between two lists of lines",
        {
            "difflib.py::unified_diff",
            "difflib.py::context_diff",
            "difflib.py::ndiff",
            "difflib.py::Differ",
            "difflib.py::Differ.compare",
        },
    ),
    ("send an HTTP request to a web server", {"http/client.py::HTTPConnection.request"}),
    ("extract all files from a zip archive", {"zipfile/__init__.py::ZipFile.extractall"}),
    (
        "create a temporary directory that is removed when done",
        {"tempfile.py::TemporaryDirectory", "tempfile.py::mkdtemp"},
    ),
    (
        "wrap a long paragraph of text to a maximum line width",
        {"textwrap.py::wrap", "textwrap.py::fill", "textwrap.py::TextWrapper.wrap"},
    ),
]

# Asked of the site-packages directory of the project's virtual environment.
SITE_PACKAGES_QUESTIONS = [
    ("compute the inverse of a square matrix", {"numpy/linalg/_linalg.py::inv"}),
    ("solve a system of linear equations", {"numpy/linalg/_linalg.py::solve"}),
    ("pad an array with zeros around its edges", {"numpy/lib/_arraypad_impl.py::pad"}),
    ("parse a version string", {"packaging/version.py::parse", "packaging/version.py::Version"}),
    ("show a progress bar while iterating over a loop", {"tqdm/std.py::tqdm"}),
    ("skip the current test with a reason", {"_pytest/outcomes.py::skip"}),
]


# Asked of the Go sources of Debian's golang-github-spf13-cobra-dev and the
# packages it depends on (cobra, pflag, viper, afero, cast), under
# /usr/share/gocode/src/github.com/spf13.
GO_SPF13_QUESTIONS = [
    ("check that a command receives exactly N positional arguments", {"cobra/args.go::ExactArgs"}),
    ("generate a bash completion script", {"cobra/bash_completions.go::Command.GenBashCompletion"}),
    (
        "read the configuration file from disk",
        {"viper/viper.go::ReadInConfig", "viper/viper.go::Viper.ReadInConfig"},
    ),
    (
        "create a temporary file in a directory",
        {"afero/util.go::TempFile", "afero/ioutil.go::Afero.TempFile"},
    ),
    ("mark a flag as required", {"cobra/shell_completions.go::Command.MarkFlagRequired"}),
    (
        "watch the config file for changes and reload it",
        {"viper/viper.go::WatchConfig", "viper/viper.go::Viper.WatchConfig"},
    ),
]


def rank_of(hits, answers):
    """1-based rank of the first hit that is an accepted answer, or None."""
    for rank, hit in enumerate(hits, 1):
        if f"{hit.file}::{hit.label}" in answers:
            return rank
    return None
