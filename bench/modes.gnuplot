# Paced and unpaced objects against plain sockets (1 = as fast as plain), from
# the figures tesknet_bench --modes writes (group 9): throughput as a multiple
# of plain's, round trips and N pairs x 1 MiB as plain's time over the
# object's, so that higher is faster everywhere.
# Usage: gnuplot -e "datafile='modes.tsv'; outfile='performance-modes.png'" modes.gnuplot
if (!exists("datafile")) datafile = 'modes.tsv'
if (!exists("outfile")) outfile = 'performance-modes.png'

set terminal pngcairo size 1100,560 font "DejaVu Sans,11"
set output outfile
set title "tesknet paced and unpaced against plain sockets, same run (log scale, 1 = plain; higher is faster)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set yrange [0.001:100]
set ytics ("1/1000" 0.001, "1/100" 0.01, "1/10" 0.1, "1" 1, "10×" 10, "100×" 100)
set grid ytics lc rgb "#dddddd"
set xtics rotate by -25 scale 0
set key top left box opaque
plot datafile using 2:xtic(1) title "paced (default)" lc rgb "#1f77b4", \
     '' using 3 title "unpaced (SET\\_PACED(0))" lc rgb "#ff7f0e", \
     1 with lines lw 2 dt 2 lc rgb "#d62728" title "plain sockets"
