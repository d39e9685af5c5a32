#!/usr/bin/env bash
# scripts/slurm-pseudo without a cluster: where it finds the output folder
# (-o DIR, -oDIR, --output DIR, --output=DIR, --config FILE, the command
# line over the file), job scripts written with mode 0700 over a planted
# link without following it, and dry-run lines that a shell runs back into
# exactly the intended sbatch arguments (a stand-in sbatch records them).
# Usage: slurm-dry-run.sh SOURCE-FOLDER
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-slurm-dry-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "slurm-dry-run: $*" >&2; exit 1; }
prog=$work/bin/morvex-analysis
mkdir -p bin
printf '#!/bin/sh\nexit 0\n' > "$prog"
chmod 755 "$prog"
pseudo() { "$src/scripts/slurm-pseudo" --shards 2 --program "$prog" "$@"; }

# Where the output folder is found: a name with a space, an apostrophe and
# what a shell would expand.
odd="out dir/O'Brien \$(touch INJECTED)"
printf 'output = "%s/from-config"\nrun-id = 3\n' "$work" > config.ini
printf 'output = %s/from-config\n' "$work" > config-plain.ini
cases=(
  "-o|$work/a $odd|1"
  "-o$work/b $odd||1"
  "--output|$work/c $odd|1"
  "--output=$work/d $odd||1"
  "--config|config.ini|$work/from-config|3"
  "--config=config-plain.ini||$work/from-config|1"
  "--config|config.ini|-o|$work/e|3"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<< "$c"
  opts=() expect="" run=""
  case ${f[0]} in
    --config*) if [[ ${f[0]} == --config ]]; then opts=(--config "${f[1]}"); else opts=("${f[0]}"); fi
               if [[ ${f[2]} == -o ]]; then opts+=(-o "${f[3]}"); expect=${f[3]}; run=${f[4]}
               else expect=${f[2]}; run=${f[3]}; fi ;;
    -o|--output) opts=("${f[0]}" "${f[1]}"); expect=${f[1]}; run=${f[2]} ;;
    *) opts=("${f[0]}"); expect=${f[0]#-o}; expect=${expect#--output=}; run=${f[2]} ;;
  esac
  rm -rf "$work/from-config"
  pseudo --dry-run -- --data /data "${opts[@]}" --pseudo 4 > dry.txt ||
    fail "case ${opts[*]}: exit status $?"
  for s in slurm-shard.sh slurm-merge.sh; do
    [[ -f $expect/$s && ! -L $expect/$s ]] || fail "case ${opts[*]}: no $expect/$s"
    [[ $(stat -c %a "$expect/$s") == 700 ]] || fail "case ${opts[*]}: $s mode $(stat -c %a "$expect/$s")"
  done
  grep -qF -- "pseudo_run${run}_2of2.txt" "$expect/slurm-merge.sh" ||
    fail "case ${opts[*]}: merge script without the partial files of run $run"
done
[[ ! -e INJECTED && ! -e "$work/a out dir/INJECTED" ]] || fail "a folder name was run as a command"

# The dry-run lines, run by a shell with a stand-in sbatch, give sbatch
# exactly the arguments meant (one per line in the record).
mkdir -p fake
cat > fake/sbatch <<'SB'
#!/usr/bin/env bash
printf '%s\n' "$@" >> "$SBATCH_RECORD"
echo ---- >> "$SBATCH_RECORD"
echo "4711;cluster"
SB
chmod 755 fake/sbatch
out="$work/a $odd"
rm -rf "$out"
pseudo --sbatch-option="--comment=it's a test" --dry-run -- --data /data -o "$out" > dry.txt
export SBATCH_RECORD=$work/record.txt
: > "$SBATCH_RECORD"
PATH=$work/fake:$PATH bash -eu dry.txt > /dev/null
expected=$(printf '%s\n' --parsable --job-name=morvex-shard --array=1-2 \
  --cpus-per-task=1 "--output=$out/slurm-shard-%a.log" "--comment=it's a test" \
  "$out/slurm-shard.sh" ---- --parsable --job-name=morvex-merge \
  --cpus-per-task=1 "--output=$out/slurm-merge.log" "--comment=it's a test" \
  --dependency=afterok:4711 --kill-on-invalid-dep=yes "$out/slurm-merge.sh" ----)
[[ $(cat "$SBATCH_RECORD") == "$expected" ]] ||
  fail "dry-run lines give sbatch other arguments:"$'\n'"$(cat "$SBATCH_RECORD")"
[[ ! -e INJECTED ]] || fail "a dry-run line ran a command"

# A link planted at a job script's name is replaced, not followed; the
# file it points to keeps its content and mode.
out=$work/shared
mkdir -p "$out"
echo "precious" > victim
chmod 600 victim
ln -s "$work/victim" "$out/slurm-shard.sh"
ln -s "$work/nowhere" "$out/slurm-merge.sh"
pseudo --dry-run -- --data /data -o "$out" > /dev/null
[[ $(cat victim) == precious && $(stat -c %a victim) == 600 ]] || fail "the planted link was followed"
[[ ! -e nowhere ]] || fail "a dangling link was followed"
[[ -f $out/slurm-shard.sh && ! -L $out/slurm-shard.sh ]] || fail "the link is still there"
grep -q '\.tmp$' <<< "$(ls -a "$out")" && fail "a temporary file was left behind"

# An existing partial file, or a link at its name, refuses the submission.
ln -s "$work/victim" "$out/pseudo_run1_1of2.txt"
if pseudo --dry-run -- --data /data -o "$out" > /dev/null 2> err.txt; then
  fail "a partial file of the run was not refused"
fi
grep -q "pseudo_run1_1of2.txt exists" err.txt || fail "refusal without its reason: $(cat err.txt)"
echo "slurm-dry-run: ok"
