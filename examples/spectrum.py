"""Regular-array spectrum of a data tree (default demo/data) as E^3 J(E):
attenuation curve, energies, efficiency, raw and unfolded flux, N pseudo-
experiments. Usage: PYTHONPATH=build/python examples/spectrum.py [TREE] [PNG] [N]"""
import pathlib, sys  # noqa: E401
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import morvex_style as style  # noqa: E402  the pictures' shared look
import morvextools as mt  # noqa: E402
plt = style.pyplot()

args = sys.argv[1:] + ["demo/data", "spectrum.png", "5"][len(sys.argv) - 1:]
tree, picture, pseudo = pathlib.Path(args[0]), args[1], int(args[2])
truth = dict(l.split(" = ") for l in open(tree / "truth.txt") if " = " in l)
start, end = int(truth["utc_start"]), int(truth["utc_end"])
mt.use_data_tree(tree)
mt.CICData.UseC = True
events = mt.read_events("events_regular", array=mt.kRegular,
                        utc_start=start, utc_end=end)
cic = mt.CICMaker(mt.kRegular)
cic.Run(events, 12.)
tagger = mt.EnergyTagger(mt.kRegular)  # energies from the fitted curve
tagger.A, tagger.B, tagger.C = cic.A, cic.B, cic.C
tagger.SRefToEnergy(events)
efficiency = mt.Efficiency(mt.kRegular)
efficiency.Run(events)
spectrum = mt.EnergySpectrum(mt.kRegular)
spectrum.BuildRawSpectrum(events, start, end)
spectrum.Unfold()
spectrum.Save()
mt.seed(1)
spectrum.PseudoExperiments(pseudo, start, end)
spectrum.FinalEstimate()
e = spectrum.BinCenters
fig, ax = plt.subplots(figsize=(8, 5.5))
ax.set_xscale("log"), ax.set_yscale("log")
for name, flux, err, color in [
        ("raw", spectrum.SavedRawSpectrum, spectrum.SavedRawErrSpectrum, style.DATA),
        ("unfolded", spectrum.Spectrum, spectrum.ErrSpectrum, style.MODEL)]:
    filled = flux[0] > 0
    style.points(ax, e[filled], (e**3 * flux[0])[filled], (e**3 * err[0])[filled],
                 color=color, label=name)
style.legend(ax)
ax.set_xlabel("E [EeV]"), ax.set_ylabel("E$^3$ J(E) [EeV$^2$ km$^{-2}$ sr$^{-1}$ yr$^{-1}$]")
ax.set_title(f"{len(events)} events, mean efficiency p = {efficiency.MeanPar.round(2)}")
style.save(fig, picture, dpi=120)
print(f"wrote {picture}")
