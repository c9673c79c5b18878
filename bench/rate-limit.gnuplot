# The rate limiter's bytes over time against its limit line, from the series
# tesknet_bench --series writes (bytes per 10 ms at a 256 KiB/s limit).
# Usage: gnuplot -e "datafile='rate-limit.tsv'; outfile='rate-limit.png'" rate-limit.gnuplot
if (!exists("datafile")) datafile = 'rate-limit.tsv'
if (!exists("outfile")) outfile = 'rate-limit.png'
limit_kib = 256.0

set terminal pngcairo size 1000,760 font "DejaVu Sans,11"
set output outfile
set multiplot layout 2,1 title "tesknet rate limits at 256 KiB/s: one object receiving under SET\\_RECV\\_LIMIT, one sending under SET\\_SEND\\_LIMIT" font ",12"
set grid ytics xtics lc rgb "#dddddd"
set key top right box opaque
set xrange [0:5]
set xtics 0.5
bin(t) = floor(t * 10.0 + 1e-6) / 10.0

set title "Bytes per 100 ms: one second's worth at once, then a tenth of the limit every 100 ms"
set ylabel "KiB per 100 ms (log scale)"
set logscale y
set yrange [8:500]
set ytics (10, 25.6, 50, 100, 256, 500)
set style fill transparent solid 0.35 noborder
set boxwidth 0.045 absolute
plot datafile using (bin($1) + 0.025):($2 / 1024.0) smooth frequency with boxes lc rgb "#1f77b4" title "received by GET (receive limit)", \
     datafile using (bin($1) + 0.075):($3 / 1024.0) smooth frequency with boxes lc rgb "#ff7f0e" title "arriving at the peer (send limit)", \
     limit_kib / 10.0 with lines lw 2 dt 2 lc rgb "#d62728" title "limit: 25.6 KiB per 100 ms"

unset logscale y
set title "Total bytes: the slope is the limit, the offset is the one-second burst"
set xlabel "seconds"
set ylabel "KiB"
set yrange [0:*]
set ytics auto
set key top left
plot datafile using 1:($2 / 1024.0) smooth cumulative with steps lw 2 lc rgb "#1f77b4" title "received by GET (receive limit)", \
     datafile using 1:($3 / 1024.0) smooth cumulative with steps lw 2 dt 3 lc rgb "#ff7f0e" title "arriving at the peer (send limit)", \
     limit_kib * (1.0 + x) with lines lw 1 dt 2 lc rgb "#d62728" title "one second's burst + 256 KiB/s", \
     limit_kib * x with lines lw 1 dt 4 lc rgb "#7f7f7f" title "256 KiB/s from 0"
unset multiplot
