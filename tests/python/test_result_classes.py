"""The members of the module's classes in their declared order, and the members the
excitation results expose beyond their arrays."""

import numpy as np
import pytest

import quelix
from conftest import WATER_XYZ as WATER

# Each class's members in the order the class declares them, as its __dict__ keeps
# them (dunder slots left out); extra members, where a class has one, come last.
DECLARED = {
    "Molecule": ["from_xyz", "from_xyz_string", "nuclear_repulsion", "natoms", "nelec",
                 "coords", "coords_bohr", "symbols", "atomic_numbers", "is_ghost",
                 "to_xyz_string"],
    "BasisSet": ["bundled"],
    "RhfResult": ["energy", "converged", "iterations", "computed_quartets", "density",
                  "orbital_energies", "mo_coefficients"],
    "UhfResult": ["energy", "converged", "iterations", "computed_quartets", "density_alpha",
                  "density_beta", "orbital_energies_alpha", "orbital_energies_beta"],
    "OptimizeResult": ["energy", "converged", "steps", "mol"],
    "QmmmSystem": ["with_link_atoms", "with_boundary_charges", "qm_molecule", "point_charges",
                   "smeared_charges", "mm_charge_positions", "qm_indices", "mm_indices",
                   "qm_atom_count", "natoms", "atom_coords_angstrom", "link_atom_positions",
                   "min_link_to_charge_distance", "boundary_scheme"],
    "QmmmResult": ["energy", "converged", "iterations", "e_pol", "qm_gradient", "mm_forces",
                   "full_gradient", "mm_energy", "induced_dipoles"],
    "QmmmOptimizeResult": ["energy", "converged", "steps", "system", "energies"],
    "MmTopology": ["from_amber_units", "n_atoms"],
    "FrequencyResult": ["frequencies", "trans_rot_frequencies", "is_linear", "asymmetry",
                        "n_gradient_evaluations", "energy"],
    "RiMp2Result": ["total_energy", "rhf_energy", "mp2_corr"],
    "OoRiMp2Result": ["total_energy", "hf_energy", "mp2_corr", "converged", "iterations",
                      "grad_norm"],
    "Mp3Result": ["e_hf", "e_mp2", "e_mp3", "e_corr", "e_total"],
    "AttenuatedMp2Result": ["total_energy", "rhf_energy", "mp2_corr", "e_os", "e_ss"],
    "ScsMp2Result": ["total_energy", "rhf_energy", "scs_corr", "e_os", "e_ss"],
    "Mp2VResult": ["total_energy", "rhf_energy", "att_mp2_corr", "vv10_e_nl", "e_os", "e_ss",
                   "n_nlc_points"],
    "LaplaceMp2Result": ["total_energy", "mp2_corr", "e_os", "e_ss"],
    "SosMp2Result": ["total_energy", "rhf_energy", "sos_corr", "e_os", "c_os", "n_quad",
                     "formulation"],
    "DftResult": ["total_energy", "converged", "vxc", "density", "iterations", "exit_reason",
                  "gradient"],
    "CcResult": ["correlation_energy", "t_correction"],
    "PdepRpaResult": ["rhf_energy", "e_rpa", "total_energy", "n_eigenpotentials",
                      "e_rpa_dft_diag", "eigensolver_converged", "eigenvalues_static",
                      "eigenpotentials", "quad_freqs", "quad_weights", "eigenvalues_freq",
                      "save_scree_plot"],
    "RsMp2RpaResult": ["total_energy", "rhf_energy", "e_corr", "e_corr_naive", "e_mp2_full",
                       "e_sr_mp2", "e_lr_mp2", "e_dmp2_lr", "e_drpa_lr", "e_delta_drpa_full",
                       "e_delta_drpa_sr"],
    "GwResult": ["ref_energy", "mo_indices", "qp_converged", "n_ev_iter", "outer_converged",
                 "eps_mf", "eps_qp", "sigma_x", "sigma_c", "z_factor"],
    "UGwResult": ["ref_energy", "mo_indices", "qp_converged_a", "qp_converged_b", "n_ev_iter",
                  "outer_converged", "eps_mf_a", "eps_qp_a", "sigma_x_a", "sigma_c_a",
                  "z_factor_a", "eps_mf_b", "eps_qp_b", "sigma_x_b", "sigma_c_b",
                  "z_factor_b"],
    # ref_energy, the reference's total energy, stays after the declared members.
    "BseResult": ["nocc", "nvir", "omega", "eps_qp", "oscillator_strength", "lowest_ev",
                  "lowest_oscillator_strength", "ref_energy"],
    "TdhfStaticPolarizabilityResult": ["nocc", "nvir", "iso", "tensor"],
    "TddftResult": ["n_roots", "method", "excitation_energies", "oscillator_strengths",
                    "lowest_ev", "transition_dipoles"],
    "ConformerEnsemble": ["from_coordinates", "from_multi_xyz", "n_conformers", "n_atoms",
                          "molecules", "molecule", "elements", "atomic_numbers", "is_ghost",
                          "coordinates", "coordinates_bohr", "energies", "set_energy",
                          "boltzmann_weights", "diagnostics"],
    "BoltzmannWeights": ["weights", "relative_energies", "temperature_k", "kt_hartree",
                         "min_index", "partition_function", "diagnostics"],
    "WeightedStats": ["mean", "std_dev", "min", "max"],
    "EnsembleDiagnostics": ["n_conformers", "n_within_kt", "n_within_2kt", "n_within_5kt",
                            "max_weight", "max_weight_index", "effective_n_conformers",
                            "temperature_k", "verdict", "is_single_conformer_dominated"],
}


def members(cls):
    return [k for k in cls.__dict__ if not (k.startswith("__") and k.endswith("__"))
            and not k.startswith("_pybind11")]


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_registered_classes_list_their_members_in_declared_order(name):
    assert members(getattr(quelix, name)) == DECLARED[name]


def test_every_registered_class_is_in_the_table():
    registered = [n for n in quelix.__all__ if isinstance(getattr(quelix, n), type)]
    assert sorted(registered) == sorted(DECLARED)


def test_boys_result_members_in_declared_order():
    mol = quelix.Molecule.from_xyz_string(WATER)
    basis = quelix.BasisSet.bundled("sto-3g")
    c = quelix.run_rhf(mol, basis).mo_coefficients()[:, :5].copy()
    r = quelix.boys_localize(mol, basis, c)
    assert members(type(r)) == ["converged", "iterations", "c_loc", "centers"]


@pytest.fixture(scope="module")
def water_dz():
    return (quelix.Molecule.from_xyz_string(WATER), quelix.BasisSet.bundled("cc-pvdz"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


def test_bse_lowest_excitation_and_its_strength(water_dz):
    r = quelix.run_bse_tda(*water_dz)
    assert r.lowest_ev() == pytest.approx(r.omega[0] * 27.211386245988, rel=1e-15)
    assert r.lowest_oscillator_strength() == r.oscillator_strength[0]
    assert ("lowest=%.4f eV" % r.lowest_ev()) in str(r)


def test_tddft_transition_dipoles(water_dz):
    for method in ("tda", "casida"):
        r = quelix.run_tddft(*water_dz, n_roots=4, method=method)
        d = r.transition_dipoles
        assert isinstance(d, np.ndarray) and d.shape == (4, 3) and d.dtype == np.float64
        # f = 2/3 w |<0|r|n>|^2 for every root of a closed-shell singlet spectrum.
        w = r.excitation_energies
        assert r.oscillator_strengths == pytest.approx(2.0 / 3.0 * w * (d * d).sum(axis=1),
                                                       rel=1e-10, abs=1e-14)
        # C2v water in the yz plane: a root's dipole lies along one axis.
        assert all(np.count_nonzero(np.abs(row) > 1e-6) <= 1 for row in d)
