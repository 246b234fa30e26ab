# olad for the bench scripts (sourced): a configuration with only the Art-Net and dummy plugins, olad as
# nobody inside a network namespace, and the id of one of its devices. Needs OLA (scripts/install-deps).

# olad_config DIR ADDRESS DUMMY_COUNT: the Art-Net plugin on ADDRESS, the dummy plugin with that many
# dimmers, every other plugin off.
olad_config() {
  mkdir -p "$1"
  for plugin in e131 espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol osc pathport renard \
                sandnet shownet spi stageprofi uartdmx usbdmx usbserial dmx4linux nanoleaf; do
    echo "enabled = false" > "$1/ola-$plugin.conf"
  done
  printf 'enabled = true\nip = %s\nnet = 0\nsubnet = 0\noutput_ports = 4\nuse_limited_broadcast = false\nalways_broadcast = false\nuse_loopback = false\nshort_name = OLA %s\nlong_name = OLA %s\n' \
    "$2" "$2" "$2" > "$1/ola-artnet.conf"
  if [ "$3" -gt 0 ]; then
    printf 'enabled = true\ndummy_device_count = 0\ndimmer_count = %s\ndimmer_subdevice_count = 0\nmoving_light_count = 0\nsensor_device_count = 0\nadvanced_dimmer_count = 0\nnetwork_device_count = 0\nack_timer_count = 0\n' \
      "$3" > "$1/ola-dummy.conf"
  else
    echo "enabled = false" > "$1/ola-dummy.conf"
  fi
  chown -R nobody "$1"
}

# start_olad NAMESPACE DIR: olad as nobody; waits until its devices are listed.
start_olad() {
  ip netns exec "$1" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    olad -c "$2" --no-http --no-register-with-dns-sd -l 1 > "$2/olad.log" 2>&1 &
  for _ in $(seq 1 75); do
    ip netns exec "$1" ola_dev_info 2>/dev/null | grep -q ArtNet && return 0
    sleep 0.2
  done
  echo "olad did not start in $1" >&2
  cat "$2/olad.log" >&2
  return 1
}

device_of() { ip netns exec "$1" ola_dev_info | sed -n "s/^Device \([0-9]*\): $2.*/\1/p" | head -1; }
