"""Module start-up: __all__ order, BLAS threads, SIGINT handling, class properties."""

import os
import signal
import subprocess
import sys

import pytest

import quelix

# Every public name of the module in registration order: the classes, then the
# constants, then the functions.
FULL_ORDER = [
    "Molecule", "BasisSet", "RhfResult", "UhfResult", "OptimizeResult", "QmmmSystem",
    "QmmmResult", "QmmmOptimizeResult", "MmTopology", "FrequencyResult", "RiMp2Result",
    "OoRiMp2Result", "Mp3Result", "AttenuatedMp2Result", "ScsMp2Result", "Mp2VResult",
    "LaplaceMp2Result", "SosMp2Result", "DftResult", "CcResult", "PdepRpaResult",
    "RsMp2RpaResult", "GwResult", "UGwResult", "BseResult",
    "TdhfStaticPolarizabilityResult", "TddftResult", "ConformerEnsemble",
    "BoltzmannWeights", "WeightedStats", "EnsembleDiagnostics",
    "DEFAULT_TEMPERATURE_K", "BOLTZMANN_HARTREE_PER_K",
    "boltzmann_weights", "weighted_stats", "weighted_stats_vector", "weighted_stats_tensor",
    "_cli_main", "run_rhf", "run_uhf", "run_rohf", "run_optimize", "run_qmmm",
    "run_optimize_qmmm", "run_frequencies", "esp_at_atoms", "esp_at_points",
    "hirshfeld_charges", "lowdin_charges", "run_lmp2", "run_lmp2_direct", "run_drpa",
    "run_drpa_scan", "run_linlccd_amplitude", "tune_omega", "orbital_moments",
    "density_second_moment", "mulliken_charges", "chelpg_charges", "resp_charges",
    "hirshfeld_polarizability", "run_rimp2", "run_oo_rimp2", "run_mp3",
    "run_attenuated_rimp2", "run_terfc_rimp2", "run_scs_mp2", "run_scs_mp2_2terfc",
    "run_mp2_v", "run_double_hybrid", "run_laplace_mp2", "run_laplace_sos_mp2", "run_dft",
    "run_ksdft", "run_ccd", "run_ccsd", "run_ccsd_t", "run_pdep_rpa", "run_rs_mp2_rpa",
    "run_gw", "run_u_gw", "run_bse_tda", "run_tdhf_static_polarizability", "run_tddft",
    "compute_eri3", "compute_eri3_mo", "compute_metric_2c", "boys_localize", "shell_info",
]
CONSTANTS = ("DEFAULT_TEMPERATURE_K", "BOLTZMANN_HARTREE_PER_K")

BANNER = "\n[Quelix] Interrupt signal caught! Bailing out of kernels...\n"


def run_python(code, env_changes=None, unset=(), cwd=None):
    """Runs code in a fresh interpreter that imports the module from the same path."""
    env = dict(os.environ)
    for name in unset:
        env.pop(name, None)
    env.update(env_changes or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=120, cwd=cwd)


def test_all_is_the_module_list_in_registration_order():
    assert len(quelix.__all__) == len(set(quelix.__all__))
    assert quelix.__all__ == FULL_ORDER
    # Nothing public is missing from __all__: every attribute outside it is a dunder.
    public = [n for n in dir(quelix) if not n.startswith("__")]
    assert sorted(public) == sorted(quelix.__all__)


def test_every_name_in_all_is_a_class_a_constant_or_a_function():
    for name in quelix.__all__:
        assert hasattr(quelix, name), name
        obj = getattr(quelix, name)
        if name in CONSTANTS:
            assert type(obj) is float, name
        elif name[0].isupper():
            assert isinstance(obj, type), name
        else:
            assert callable(obj) and not isinstance(obj, type), name
    # The registration order: classes, then constants, then functions.
    kinds = ["class" if isinstance(getattr(quelix, n), type) else
             "constant" if n in CONSTANTS else "function" for n in quelix.__all__]
    assert kinds == sorted(kinds, key=["class", "constant", "function"].index)


def test_constants():
    assert quelix.DEFAULT_TEMPERATURE_K == 298.15
    assert quelix.BOLTZMANN_HARTREE_PER_K == 3.166811563455608e-6
    assert type(quelix.DEFAULT_TEMPERATURE_K) is float


def classes():
    return [getattr(quelix, n) for n in quelix.__all__ if isinstance(getattr(quelix, n), type)]


def functions():
    return [getattr(quelix, n) for n in quelix.__all__
            if n not in CONSTANTS and not isinstance(getattr(quelix, n), type)]


def test_classes_have_no_constructor_and_are_final():
    assert classes()
    for cls in classes():
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ in quelix.__all__
        with pytest.raises(TypeError) as err:
            cls()
        if cls.__name__ == "QmmmSystem":
            # The one class with a constructor: its required arguments are missing.
            assert str(err.value) == ("QmmmSystem() missing 3 required positional arguments: "
                                      "'symbols', 'coords_angstrom', and 'charges'")
        else:
            assert str(err.value) == f"No constructor defined for {cls.__name__}"
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


def test_functions_belong_to_the_module_and_carry_text_signatures():
    for fn in functions():
        assert fn.__module__ == "quelix"
        if fn.__name__ != "_cli_main":
            assert fn.__text_signature__ is not None
            assert fn.__text_signature__.startswith("(")


def test_blas_threads_default_to_one_and_are_written_to_the_environment():
    code = ("import ctypes, quelix\n"
            "libc = ctypes.CDLL(None)\n"
            "libc.getenv.restype = ctypes.c_char_p\n"
            "print(libc.getenv(b'OPENBLAS_NUM_THREADS').decode())\n")
    unset = run_python(code, unset=("OPENBLAS_NUM_THREADS",))
    assert unset.returncode == 0, unset.stderr
    assert unset.stdout.strip() == "1"
    bad = run_python(code, env_changes={"OPENBLAS_NUM_THREADS": "four"})
    assert bad.stdout.strip() == "1"
    kept = run_python(code, env_changes={"OPENBLAS_NUM_THREADS": "3"})
    assert kept.stdout.strip() == "3"


def test_second_import_does_not_run_start_up_again():
    code = ("import ctypes, os, sys, quelix\n"
            "first = quelix\n"
            "os.environ['OPENBLAS_NUM_THREADS'] = 'x'\n"
            "del sys.modules['quelix']\n"
            "import quelix\n"
            "assert quelix.Molecule is first.Molecule\n"
            "libc = ctypes.CDLL(None)\n"
            "libc.getenv.restype = ctypes.c_char_p\n"
            "print(libc.getenv(b'OPENBLAS_NUM_THREADS').decode())\n")
    out = run_python(code, unset=("OPENBLAS_NUM_THREADS",))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "x"


def test_sigint_in_python_code_prints_the_banner_and_raises_nothing():
    code = ("import os, signal, time, quelix\n"
            "os.kill(os.getpid(), signal.SIGINT)\n"
            "time.sleep(0.5)\n"
            "print('alive')\n")
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "alive"
    assert out.stderr.count(BANNER) == 1
    assert "KeyboardInterrupt" not in out.stderr


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_cli_main_refuses_a_text_and_non_text_items():
    saved = sys.argv
    try:
        sys.argv = "quelix input.toml"
        with pytest.raises(TypeError):
            quelix._cli_main()
        sys.argv = ["quelix", 3]
        with pytest.raises(TypeError):
            quelix._cli_main()
    finally:
        sys.argv = saved
    with pytest.raises(TypeError):
        quelix._cli_main(["quelix"])
    assert quelix._cli_main.__text_signature__ == "()"


def test_cli_main_usage_error_ends_the_process_with_status_two():
    # Output the caller wrote before the call is not lost when the process ends.
    code = ("import sys, quelix\n"
            "print('before')\n"
            "sys.argv = ['quelix']\n"
            "quelix._cli_main()\n"
            "print('not reached')\n")
    out = run_python(code)
    assert out.returncode == 2
    assert out.stdout == "before\n"
    assert out.stderr.startswith("usage: quelix [--verbose|-v] <input.toml>\n")


def test_cli_main_returns_none_after_a_run():
    example = os.path.join(ROOT, "examples", "water-rhf.toml")
    if not os.path.isfile(example):
        pytest.skip("no example input")
    code = ("import sys, quelix\n"
            f"sys.argv = ['quelix', {example!r}]\n"
            "value = quelix._cli_main()\n"
            "print('returned', value)\n")
    # The example names its geometry relative to the repository root.
    out = run_python(code, cwd=ROOT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "returned None"
    assert "-76.0267720534" in out.stdout


def test_cli_main_help_ends_the_process_with_status_zero():
    for flag in ("-h", "--help"):
        code = ("import sys, quelix\n"
                "print('before')\n"
                f"sys.argv = ['quelix', {flag!r}]\n"
                "quelix._cli_main()\n"
                "print('not reached')\n")
        out = run_python(code)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "before\n"
        assert out.stderr.startswith("usage: quelix [--verbose|-v] <input.toml>\n")


def test_a_broken_invariant_raises_the_panic_exception_and_the_interpreter_goes_on():
    code = ("import quelix\n"
            "assert '_test_assert' not in quelix.__all__\n"
            "try:\n"
            "    try:\n"
            "        quelix._test_assert('forced for the test')\n"
            "    except Exception:\n"
            "        print('caught as Exception')\n"
            "except BaseException as e:\n"
            "    t = type(e)\n"
            "    print(t.__name__, t.__bases__ == (BaseException,))\n"
            "    print(str(e))\n"
            "print('alive')\n")
    out = run_python(code, env_changes={"QUELIX_TEST_HOOKS": "1"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "PanicException True"
    assert lines[1].startswith("internal invariant broken: forced for the test")
    assert lines[2] == "alive"
    # Without the switch the test hook does not exist.
    assert not hasattr(quelix, "_test_assert")


def test_instances_take_no_weak_references():
    import weakref
    mol = quelix.Molecule.from_xyz_string("1\n\nHe 0 0 0\n")
    with pytest.raises(TypeError):
        weakref.ref(mol)
    basis = quelix.BasisSet.bundled("sto-3g")
    with pytest.raises(TypeError):
        weakref.ref(basis)


def test_module_doc_names_every_family_of_drivers():
    doc = quelix.__doc__
    for name in ["Molecule.from_xyz", "BasisSet.bundled", "run_rhf", "run_dft", "run_rimp2",
                 "run_laplace_mp2", "run_laplace_sos_mp2", "run_ccsd", "run_ccsd_t",
                 "run_optimize", "run_frequencies", "ConformerEnsemble", "boltzmann_weights",
                 "weighted_stats", "Angstrom"]:
        assert name in doc, name


def test_boltzmann_weights_shows_its_constant_default_as_an_ellipsis():
    # The default is DEFAULT_TEMPERATURE_K, not a number copied into the signature.
    assert quelix.boltzmann_weights.__text_signature__ == "(energies, temperature_k=...)"
    w = quelix.boltzmann_weights([0.0, 0.001])
    assert w.temperature_k == quelix.DEFAULT_TEMPERATURE_K
    # The ensemble's method keeps the number it shows.
    assert "temperature_k=298.15" in quelix.ConformerEnsemble.boltzmann_weights.__text_signature__
