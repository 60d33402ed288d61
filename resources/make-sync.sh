#!/bin/sh
# Makes the audio/video sync test video: 30 s of 1280x720 at 24 fps, black with a
# white flash (the first two frames of every second) and a 1 kHz beep of 50 ms at
# the same instants, so a viewer sees and hears at once whether sound and picture
# line up. Usage: make-sync.sh OUTPUT.mp4
set -eu
out=${1:?usage: make-sync.sh OUTPUT.mp4}
tmp="$(dirname "$out")/.$(basename "$out" .mp4).tmp.mp4"
ffmpeg -nostdin -hide_banner -v error -y \
  -f lavfi -i "color=c=black:size=1280x720:rate=24:duration=30,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(n,24),2)'" \
  -f lavfi -i "aevalsrc='if(lt(mod(t,1),0.05),0.5*sin(2*PI*1000*t),0)':s=48000:d=30" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 24 \
  -c:a aac -b:a 128k -ac 2 -shortest -movflags +faststart "$tmp"
mv -f "$tmp" "$out"
