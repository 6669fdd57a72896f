// The flat integral interface: creation, status codes, block layout rules, and psi4
// reference norms of the 2- and 3-centre and multipole integrals.

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelix/integrals/basis_bridge.hpp"
#include "quelix/integrals/engine.hpp"
#include "quelix/integrals/ffi.hpp"
#include "test_basis_fixtures.hpp"

namespace quelix::integrals {
namespace {

using testing::cc_pvdz;
using testing::water;

// Serves both handle types through overloads, so the two pointer aliases share one deleter.
// unique_ptr skips the deleter for null, so a pointer holding a refused creation needs no special
// case.
struct HandleDeleter {
  void operator()(EngineHandle* e) const { scf_engine_destroy(e); }
  void operator()(BasisHandle* b) const { scf_basis_destroy(b); }
};
using EnginePtr = std::unique_ptr<EngineHandle, HandleDeleter>;
using BasisPtr = std::unique_ptr<BasisHandle, HandleDeleter>;

class FlatInterface : public ::testing::Test {
 protected:
  // Runs before each test body, so the raw scf_ calls in the tests, also those made from several
  // threads, start after initialisation.
  void SetUp() override { ensure_init(); }
};

TEST_F(FlatInterface, CreatorsRefuseUnknownCodes) {
  using Creator = EngineHandle* (*)(int, int, int, double, double);
  // The six creators share one signature, so one loop can put the same codes through each of them.
  // The second and third arguments are the largest primitive count and the largest angular
  // momentum.
  const Creator creators[] = {scf_engine_create,          scf_engine_create_deriv,
                              scf_engine_create_3center,  scf_engine_create_2center,
                              scf_engine_create_3center_deriv, scf_engine_create_2center_deriv};
  for (Creator c : creators)
    for (int op : {5, -1, 103, 99}) EXPECT_EQ(c(op, 3, 2, 0.0, 1e-14), nullptr) << op;
  // One-electron operators have no 2- or 3-centre forms.
  for (int op : {100, 101, 102}) {
    // Codes 100 and 102 do create engines through scf_engine_create in StatusCodes, so null here
    // comes from the number of centres and not from an unknown code.
    EXPECT_EQ(scf_engine_create_2center(op, 3, 2, 0.0, 1e-14), nullptr);
    EXPECT_EQ(scf_engine_create_3center_deriv(op, 3, 2, 0.0, 1e-14), nullptr);
  }
  // Beyond the library's angular momentum: 4-centre l = 6, derivative l = 5, and the
  // 3-centre derivative with an l = 7 shell.
  EXPECT_EQ(scf_engine_create(0, 3, 6, 0.0, 1e-14), nullptr);
  // The limit depends on the operator as well as on the derivative: l = 5 is refused here for code
  // 0 but accepted below for code 102.
  EXPECT_EQ(scf_engine_create_deriv(0, 3, 5, 0.0, 1e-14), nullptr);
  EXPECT_EQ(scf_engine_create_3center_deriv(0, 3, 7, 0.0, 1e-14), nullptr);
  // Together with the refusal of l = 7 just above, this pins the limit from both sides: l = 6 is
  // the last one accepted.
  EnginePtr d6(scf_engine_create_3center_deriv(0, 3, 6, 0.0, 1e-14));
  EXPECT_NE(d6, nullptr);
  EnginePtr ok3(scf_engine_create_3center(0, 3, 6, 0.0, 1e-14));
  EXPECT_NE(ok3, nullptr);
  EnginePtr ok1(scf_engine_create_deriv(102, 3, 5, 0.0, 1e-14));  // own kernel: any l up to 10
  EXPECT_NE(ok1, nullptr);
  // Destroying null must do nothing. There is no value to check, so the test passes these two
  // lines by getting beyond them.
  scf_engine_destroy(nullptr);
  scf_basis_destroy(nullptr);
  scf_libint_init();  // a second call changes nothing
}

TEST_F(FlatInterface, BasisHandles) {
  // Null arrays are allowed when their counts are zero. The result is a real handle to a basis
  // without shells, not the null that marks a refusal.
  BasisPtr empty(scf_basis_create(nullptr, 0, nullptr, 0));
  ASSERT_NE(empty, nullptr);
  // Starting from -1 shows that scf_basis_max_dims writes both values even for an empty basis,
  // where the maxima are 0.
  int np = -1, ml = -1;
  scf_basis_max_dims(empty.get(), &np, &ml);
  EXPECT_EQ(scf_basis_nshells(empty.get()), 0);
  EXPECT_EQ(scf_basis_nbasis(empty.get()), 0);
  EXPECT_EQ(np, 0);
  EXPECT_EQ(ml, 0);
  // The last argument is the number of atoms; a negative one is refused although there are no
  // shells that could refer to an atom.
  EXPECT_EQ(scf_basis_create(nullptr, 0, nullptr, -1), nullptr);

  const double ex[2] = {1.0, 0.3}, co[2] = {0.6, 0.5};
  const CAtom atom{1.0, 0.0, 0.0, 0.0};
  // Each entry gives l, primitive count, atom index, pure flag, exponents and coefficients. A pure
  // shell has 2l + 1 functions and a Cartesian one (l + 1)(l + 2) / 2, so the d, p and f pairs
  // give 5 and 6, 3 and 3, 7 and 10, in all 34.
  const CShell shells[] = {{2, 2, 0, 1, ex, co}, {2, 2, 0, 0, ex, co}, {1, 1, 0, 1, ex, co},
                           {1, 1, 0, 0, ex, co}, {3, 1, 0, 1, ex, co}, {3, 1, 0, 0, ex, co}};
  BasisPtr b(scf_basis_create(shells, 6, &atom, 1));
  ASSERT_NE(b, nullptr);
  std::vector<int> dims(6);
  scf_basis_shell_dims(b.get(), dims.data());
  EXPECT_EQ(dims, (std::vector<int>{5, 6, 3, 3, 7, 10}));
  EXPECT_EQ(scf_basis_nbasis(b.get()), 34);
  scf_basis_max_dims(b.get(), &np, &ml);
  EXPECT_EQ(np, 2);
  EXPECT_EQ(ml, 3);
  // A shell naming an atom that does not exist is refused.
  const CShell bad{0, 1, 1, 0, ex, co};
  // Atom indices count from 0, so with a single atom index 1 is the first one out of range.
  EXPECT_EQ(scf_basis_create(&bad, 1, &atom, 1), nullptr);
}

TEST_F(FlatInterface, StatusCodes) {
  const PreparedBasis pb = PreparedBasis::create(water(), cc_pvdz());
  std::vector<double> out(100000, 7.0);
  EnginePtr ovl(scf_engine_create(100, pb.max_nprim, pb.max_l, 0.0, 1e-14));
  EnginePtr eri(scf_engine_create(0, pb.max_nprim, pb.max_l, 0.0, 1e-14));
  EnginePtr nuc(scf_engine_create(102, pb.max_nprim, pb.max_l, 0.0, 1e-14));
  EnginePtr small(scf_engine_create(100, pb.max_nprim, 0, 0.0, 1e-14));
  // An engine of another kind, or a shell beyond the engine's angular momentum: -3.
  EXPECT_EQ(scf_compute_eri_quartet(ovl.get(), pb.handle, 0, 0, 0, 0, out.data()), -3);
  EXPECT_EQ(scf_compute_1e_block(eri.get(), pb.handle, 0, 0, out.data()), -3);
  EXPECT_EQ(scf_compute_eri3(eri.get(), pb.handle, pb.handle, 0, 0, 0, out.data()), -3);
  EXPECT_EQ(scf_compute_1e_deriv_block(ovl.get(), pb.handle, 0, 0, out.data()), -3);
  // This engine was created for l = 0. Shell 3 is a p shell and is refused, while s shell 0 on the
  // next line passes and returns its block size, 1.
  EXPECT_EQ(scf_compute_1e_block(small.get(), pb.handle, 3, 0, out.data()), -3);
  EXPECT_EQ(scf_compute_1e_block(small.get(), pb.handle, 0, 0, out.data()), 1);
  // Point charges: negative count or an engine of another operator.
  const double q[4] = {1.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(scf_engine_set_point_charges(nuc.get(), q, -1), -3);
  EXPECT_EQ(scf_engine_set_point_charges(ovl.get(), q, 1), -3);
  // Without charges a nuclear block is zeros of full size.
  std::fill(out.begin(), out.end(), 7.0);
  // Shell 5 is a pure d shell, so the block has 5 * 5 = 25 values. The buffer was just refilled
  // with 7.0, so zeros can only come from this call.
  EXPECT_EQ(scf_compute_1e_block(nuc.get(), pb.handle, 5, 5, out.data()), 25);
  for (int k = 0; k < 25; ++k) EXPECT_EQ(out[k], 0.0);
  EXPECT_EQ(scf_engine_set_point_charges(nuc.get(), q, 1), 0);
  EXPECT_EQ(scf_compute_1e_block(nuc.get(), pb.handle, 0, 0, out.data()), 1);
  // The four values of q are the charge and then its position. A positive charge attracts the
  // electron, which makes the diagonal s element negative.
  EXPECT_LT(out[0], 0.0);
  // A count of 0 is valid and replaces the earlier set with an empty one; if the old charge
  // stayed, the next block would again be negative.
  EXPECT_EQ(scf_engine_set_point_charges(nuc.get(), q, 0), 0);
  EXPECT_EQ(scf_compute_1e_block(nuc.get(), pb.handle, 0, 0, out.data()), 1);
  EXPECT_EQ(out[0], 0.0);
  // Nuclear derivative with the 3 atoms as charges: 15 components.
  EnginePtr nucd(scf_engine_create_deriv(102, pb.max_nprim, pb.max_l, 0.0, 1e-14));
  // The call reads four doubles per charge, so passing the first atom's charge field relies on the
  // atoms lying in memory as charge, x, y, z one after another.
  ASSERT_EQ(scf_engine_set_point_charges(nucd.get(), &pb.atoms[0].charge, 3), 0);
  EXPECT_EQ(scf_engine_ncharges(nucd.get()), 3);
  // The components are the three directions for each of the 2 shell centres and 3 charges, 3 * (2
  // + 3) = 15, and each holds a full 5 * 3 block.
  EXPECT_EQ(scf_compute_1e_deriv_block(nucd.get(), pb.handle, 5, 3, out.data()), 5 * 3 * 15);
  // A directory without tables gives null; table computes refuse a library engine.
  EXPECT_EQ(scf_engine_create_terf_2center(1, 1, "/nonexistent", 0.5, 1.0, 1e-14), nullptr);
  // The table functions answer -1 to an engine of another kind, where the calls above answer -3. A
  // null engine gives -1 too, so the code alone does not tell these cases apart.
  EXPECT_EQ(scf_compute_terf_eri2(eri.get(), pb.handle, 0, 0, out.data()), -1);
  EXPECT_EQ(scf_compute_terfc_eri3(eri.get(), pb.handle, pb.handle, 0, 0, 0, out.data()), -1);
  EXPECT_EQ(scf_compute_terfc_eri2(nullptr, pb.handle, 0, 0, out.data()), -1);
}

TEST_F(FlatInterface, ScreenedBlocks) {
  // Two tight s functions 40 bohr apart: their product is below any precision.
  core::BasisSet b;
  b.name = "tight";
  // The shell map is keyed by atomic number, so each hydrogen gets this one shell and shells 0 and
  // 1 sit on different atoms. Their product carries exp(-(5 * 5 / 10) * 40^2) = exp(-4000), which
  // is zero in double precision.
  b.shells[1] = {testing::make_shell(0, {5.0}, {1.0}, false)};
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0, 0, 0}, 1, 0, false}, core::Atom{"H", {0, 0, 40.0}, 1, 0, false}};
  const PreparedBasis pb = PreparedBasis::create(m, b);
  std::vector<double> out(16, 7.0);
  EnginePtr eri(scf_engine_create(0, 1, 0, 0.0, 1e-14));
  // Both pairs mix the two distant atoms. A screened block returns 0 and leaves the buffer as it
  // was, so a caller must look at the status before reading the values.
  EXPECT_EQ(scf_compute_eri_quartet(eri.get(), pb.handle, 0, 1, 0, 1, out.data()), 0);
  EXPECT_EQ(out[0], 7.0);
  // The same shells paired on their own atoms do not vanish: the Coulomb interaction falls off
  // only as 1/R, so the block is computed and returns its size.
  EXPECT_EQ(scf_compute_eri_quartet(eri.get(), pb.handle, 0, 0, 1, 1, out.data()), 1);
  EnginePtr e3(scf_engine_create_3center(0, 1, 0, 0.0, 1e-14));
  EXPECT_EQ(scf_compute_eri3(e3.get(), pb.handle, pb.handle, 0, 0, 1, out.data()), 0);
  EnginePtr d4(scf_engine_create_deriv(0, 1, 0, 0.0, 1e-14));
  // The quartet computed above has overwritten out[0], so the buffer is refilled before checking
  // that a screened derivative block also leaves it alone.
  out.assign(16, 7.0);
  EXPECT_EQ(scf_compute_eri_deriv_quartet(d4.get(), pb.handle, 0, 1, 0, 1, out.data()), 0);
  EXPECT_EQ(out[0], 7.0);
}

// psi4 1.3.2 references (water in bohr, cc-pvdz, symmetry c1, no_com, no_reorient):
// MintsHelper.ao_eri(zero, bs, bs, bs) -> norm of (P|mn) with cc-pvdz as auxiliary basis,
// ao_eri(zero, bs, zero, bs) -> norm of (P|Q); ao_dipole() and ao_quadrupole() about the
// origin (psi4 includes the electron's -1, which a norm does not see).
TEST_F(FlatInterface, TwoThreeCentreAndMomentNormsMatchPsi4) {
  const PreparedBasis pb = PreparedBasis::create(water(), cc_pvdz());
  const std::size_t n = pb.nbasis;
  // Without screening no small block is left out of the sums, which have to meet the reference
  // norms to 1e-9.
  Engine e3 = Engine::new_3center(Operator::coulomb(), pb, pb, kNoScreening);
  Engine e2 = Engine::new_2center(Operator::coulomb(), pb, kNoScreening);
  double s3 = 0.0, s2 = 0.0;
  // Both orders of a and b are summed because the reference is the norm of the full tensor, not of
  // one triangle. A norm also does not depend on the order of functions within a shell.
  for (std::size_t P = 0; P < pb.nshells; ++P) {
    for (std::size_t Q = 0; Q < pb.nshells; ++Q)
      for (double v : e2.compute_eri2(pb, P, Q)) s2 += v * v;
    for (std::size_t a = 0; a < pb.nshells; ++a)
      for (std::size_t b = 0; b < pb.nshells; ++b)
        for (double v : e3.compute_eri3(pb, pb, P, a, b)) s3 += v * v;
  }
  EXPECT_NEAR(std::sqrt(s3), 74.400888588552, 1e-9);
  EXPECT_NEAR(std::sqrt(s2), 273.275922718462, 1e-9);

  const double origin[3] = {0.0, 0.0, 0.0};
  std::vector<double> dip(3 * n * n), quad(6 * n * n);
  // On success the return value is the number of doubles written: with 24 functions, 3 * 24 * 24 =
  // 1728 here and twice that for the second moments.
  ASSERT_EQ(scf_compute_dipole(pb.handle, origin, static_cast<int>(n), dip.data()), static_cast<int>(3 * n * n));
  ASSERT_EQ(scf_compute_second_moment(pb.handle, origin, static_cast<int>(n), quad.data()),
            static_cast<int>(6 * n * n));
  const double dref[3] = {3.838690352017, 6.757266465450, 5.238683713305};
  const double qref[6] = {6.008458396265, 3.677987154491, 2.712350424550,
                          13.315359946136, 6.003103789956, 9.007805108560};
  // Component c is a contiguous n x n matrix starting at c * n * n. Its norm hides the sign, so
  // this test cannot tell which sign convention is used.
  auto cnorm = [&](const std::vector<double>& m, int c) {
    double s = 0.0;
    for (std::size_t k = 0; k < n * n; ++k) s += m[c * n * n + k] * m[c * n * n + k];
    return std::sqrt(s);
  };
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(cnorm(dip, c), dref[c], 1e-10);
  for (int c = 0; c < 6; ++c) EXPECT_NEAR(cnorm(quad, c), qref[c], 1e-10);
  // Wrong nbf and an empty basis.
  EXPECT_EQ(scf_compute_dipole(pb.handle, origin, static_cast<int>(n) - 1, dip.data()), -1);
  // Here nbf = 0 agrees with the basis, so the result is 0 values written, unlike the -1 for a
  // wrong nbf.
  BasisPtr empty(scf_basis_create(nullptr, 0, nullptr, 0));
  EXPECT_EQ(scf_compute_second_moment(empty.get(), origin, 0, quad.data()), 0);
}

TEST_F(FlatInterface, DipoleOfSFunctionsAboutItsCentre) {
  core::BasisSet b;
  b.name = "s";
  b.shells[1] = {testing::make_shell(0, {1.3}, {1.0}, false), testing::make_shell(0, {0.4}, {1.0}, false)};
  core::Molecule m;
  m.atoms = {core::Atom{"H", {0.3, -0.2, 0.5}, 1, 0, false}};
  const PreparedBasis pb = PreparedBasis::create(m, b);
  const double origin[3] = {0.3, -0.2, 0.5};
  std::vector<double> dip(3 * 4);
  ASSERT_EQ(scf_compute_dipole(pb.handle, origin, 2, dip.data()), 12);
  // The product of two s functions on one centre is even about it, so all first moments vanish,
  // also those between the two different shells.
  for (double v : dip) EXPECT_NEAR(v, 0.0, 1e-15);
  const double shifted[3] = {0.0, 0.0, 0.0};
  ASSERT_EQ(scf_compute_dipole(pb.handle, shifted, 2, dip.data()), 12);
  // <a|x|a> = X for a normalised function centred at X.
  EXPECT_NEAR(dip[0], 0.3, 1e-14);
  // Each component is a 2 x 2 matrix, so y starts at 4 and its element (1, 1) is 4 + 3 = 7, while
  // z starts at 8.
  EXPECT_NEAR(dip[4 + 3], -0.2, 1e-14);
  EXPECT_NEAR(dip[8], 0.5, 1e-14);
  EXPECT_EQ(dip[1], dip[2]);  // symmetric
}

TEST_F(FlatInterface, TwoAndThreeCentreDerivativesAreTranslationInvariant) {
  const PreparedBasis pb = PreparedBasis::create(testing::bent_water(), cc_pvdz());
  Engine e2 = Engine::new_2center_deriv(Operator::coulomb(), pb, kDefaultPrecision);
  Engine e3 = Engine::new_3center_deriv(Operator::coulomb(), pb, pb, kDefaultPrecision);
  // Moving all centres together leaves an integral unchanged, so for each direction the
  // derivatives must cancel when summed over the centres.
  auto check = [](std::span<const double> blk, int centres) {
    // An empty block would pass the loops below without a single comparison. The assertion leaves
    // only this lambda, not the whole test.
    ASSERT_FALSE(blk.empty());
    // The block holds 3 * centres components of equal length. For 2 centres and a 5 x 3 shell pair
    // that is 90 values, so count is 15.
    const std::size_t count = blk.size() / (3 * centres);
    for (std::size_t k = 0; k < count; ++k)
      for (int x = 0; x < 3; ++x) {
        double s = 0.0;
        for (int c = 0; c < centres; ++c) s += blk[(3 * c + x) * count + k];
        EXPECT_NEAR(s, 0.0, 1e-12);
      }
  };
  check(e2.compute_eri2_deriv(pb, 5, 8), 2);
  check(e3.compute_eri3_deriv(pb, pb, 5, 8, 3), 3);
}

TEST_F(FlatInterface, EnginesCreatedFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the counts are read only
  // after all threads have been joined.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        // The codes cycle through 0, 1 and 2. The pointer goes out of scope in every pass, so
        // engines are also destroyed while other threads create theirs.
        EnginePtr e(scf_engine_create(k % 3, 4, 2, 0.3, 1e-14));
        ok[t] += e != nullptr;
      }
    });
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 20);
}

}  // namespace
}  // namespace quelix::integrals
