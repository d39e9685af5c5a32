#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_event_list (run from this folder)."""
import os


def line(id_=1, theta="30.5", phi="120", utc=1200007000, s="45.2", err="3.1",
         gate=1, q42=6, q43=1, flag=1, aux38="0.7", aux39=2, sep=" "):
    c = ["0"] * 48
    c[0], c[2], c[3], c[7] = str(id_), str(theta), str(phi), str(utc)
    c[11], c[12], c[13], c[14] = str(s), str(err), "1.5", "-2.5"
    c[21], c[38], c[39] = str(gate), str(aux38), str(aux39)
    c[42], c[43], c[47] = str(q42), str(q43), str(flag)
    return sep.join(c)


seeds = {
    # settings: T5, array, cut, sizes, window, quality, folder
    "regular_corrected": "6100000\n" + "\n".join(
        [line(), line(2, theta="59.9", utc=1200007200), line(4, utc=1200003600),
         line(3, theta="12", utc=1200050000, s="1e3")]) + "\n",
    "infill_no_correction": "4021100\n" + "\n".join(
        [line(1, theta="65", q42=4, q43=2), line(2, theta="-5", q42=3, q43=2),
         line(3, flag=0)]),
    "t5_five_and_gate": "5000200\n" + "\n".join(
        [line(1, q42=5, q43=1), line(2, q42=5, q43=2), line(3, gate=0)]) + "\n",
    "unknown_t5": "7100000\n" + line() + "\n" + line(2) + "\n",
    "odd_numbers": "0130110\n" + "\n".join(
        [line(1, theta="+0x1Ap-1", s="1e400", err="nan", utc="4294967295"),
         line(2, theta="-inf", s="-0", utc="-1"),
         line(3, theta="\t7", s="12abc", utc="99999999999999999999"),
         line(4, theta="", s="inf"),
         line(5, sep="  ")]) + "\n",
    "short_and_empty_lines": "0010100\n\n \n1 2 3\n" + line()[:60] + "\n",
    "weather_quality_and_edges": "6100021\n" + "\n".join(
        [line(1, utc=1199988000), line(2, utc=1200016800),
         line(3, utc=1200110400 + 10), line(4, utc=1199000000),
         line(5, utc=1200067200), line(6, theta="-10", utc=1200030000)]),
    "negative_cut": "0140000\n" + line(1, theta="-20") + "\n" + line(2, theta="-9.99") + "\n",
    "tabs_and_returns": "0100120\n" + line(1, sep=" \t ") + "\r\n" + line(2) + "\r\n",
    "empty_list": "6100000\n",
    "energy_dependent_curve": "6107000\n" + "\n".join(
        [line(1, s="14.9"), line(2, s="15"), line(3, theta="59.9", s="0.02"),
         line(4, theta="-45", s="3e4"), line(5, s="-3")]) + "\n",
    "energy_dependent_infill": "6004100\n" + "\n".join(
        [line(1, theta="54.9", s="8"), line(2, theta="0", s="0")]) + "\n",
}
for name, text in seeds.items():
    with open(os.path.join("fuzz_event_list", name), "w") as f:
        f.write(text)
