# The tracked tree holds what a user of the project reads and builds: no empty files at the
# repository root, and benchmark results named by topic and date whose commands and paths
# are relative to the repository, so that they can be re-run from any checkout, and whose
# pages state what was measured rather than the order the work was done in.
import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT


def tracked_files():
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    p = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                       check=False)
    if p.returncode != 0:
        pytest.skip("not a git checkout")
    return [f for f in p.stdout.decode().split("\0") if f]


def results_files():
    return [f for f in tracked_files() if f.startswith("bench/results/")]


def test_no_empty_file_at_the_root():
    empty = [f for f in tracked_files()
             if "/" not in f and os.path.isfile(os.path.join(ROOT, f))
             and os.path.getsize(os.path.join(ROOT, f)) == 0]
    assert empty == []


def test_results_are_named_by_topic_not_by_run_tag():
    # A run tag is "-s" and a number ahead of the extension or of a further word, as in
    # "tddft-nwchem-s54.md" or "gradients-s55-caffeine-direct.json".
    tagged = [f for f in results_files() if re.search(r"-s\d+[a-z]?(?=[-.])",
                                                      os.path.basename(f))]
    assert tagged == []


def test_results_hold_no_machine_paths():
    found = []
    for f in results_files():
        with open(os.path.join(ROOT, f), encoding="utf-8") as handle:
            for n, line in enumerate(handle, 1):
                if re.search(r"(?<![\w.])/(work|home|tmp|root)/", line):
                    found.append(f"{f}:{n}")
    assert found == []


# Words that place a file in a sequence of runs rather than naming what it measured:
# "gradients-final.json", "tddft-last.md", "lrc-uhf-new.md", "df-ladder-v2.md",
# "open-shell-rerun.json". latest.md/latest.json are the page bench/run writes by default
# and README.md links to; they are the one exception.
RUN_ORDER_WORD = re.compile(
    r"(?:^|[-_.])(final|last|latest|new|newer|old|older|prev|previous|next|again|redo|rerun|"
    r"retry|round\d*|take\d*|attempt\d*|try\d*|v\d+|fixed|first|second|third|\d+(?:st|nd|rd|th))"
    r"(?=[-_.])")


def test_results_are_named_by_topic_not_by_run_order():
    assert RUN_ORDER_WORD.search("gradients-final.json")
    assert RUN_ORDER_WORD.search("gradients-last.json")
    assert RUN_ORDER_WORD.search("lrc-uhf-final.md")
    assert not RUN_ORDER_WORD.search("gradients-2026-12-28-0540.json")
    assert not RUN_ORDER_WORD.search("tddft-nwchem-default-blas-2026-12-29-0154.json")
    named = [f for f in results_files()
             if os.path.basename(f) not in ("latest.md", "latest.json")
             and RUN_ORDER_WORD.search(os.path.basename(f))]
    assert named == []


# Phrases that narrate how the work was organised instead of what a build measures: run
# sets and rounds ("set 7", "before the last round"), "the final tree", "the merged code",
# "this branch" (a result page outlives the branch it was written on).
NARRATION = re.compile(
    r"\b(?:(?:last|this|previous|next|earlier|later|first|second) round|round \d+|"
    r"set \d+\b(?! ?%)|(?:final|merged) (?:tree|code)|this (?:branch|stop|session)|"
    r"sessions?\b|helpers?\b)",
    re.IGNORECASE)


def test_result_pages_narrate_no_history():
    assert NARRATION.search("takes the same time as the tree before the last round")
    assert NARRATION.search("### Runs of 2026-12-29, set 10 (open-shell entries on the final tree)")
    assert not NARRATION.search("the fitted alkane rows of build 26a6023")
    found = []
    for f in results_files():
        if not f.endswith(".md"):
            continue
        with open(os.path.join(ROOT, f), encoding="utf-8") as handle:
            for n, line in enumerate(handle, 1):
                if NARRATION.search(line):
                    found.append(f"{f}:{n}: {line.strip()[:80]}")
    assert found == []


def test_the_summary_page_is_in_the_present_tense():
    # latest.md is what a reader meets first: it states each topic's measurement, not how
    # the numbers moved ("now", "before the change", "as before", "used to").
    words = re.compile(r"\b(?:now|no longer|used to|as before|before the change|"
                       r"first measurement|superseded|was mended)\b", re.IGNORECASE)
    path = os.path.join(ROOT, "bench", "results", "latest.md")
    with open(path, encoding="utf-8") as handle:
        found = [f"latest.md:{n}: {line.strip()[:80]}" for n, line in enumerate(handle, 1)
                 if words.search(line)]
    assert found == []
