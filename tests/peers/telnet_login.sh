#!/bin/sh
# Login program of the loopback telnet server: one account, three tries,
# then an interactive shell with a fixed prompt (INPUTRC comes from the
# server's environment).
tries=0
while [ "$tries" -lt 3 ]; do
    printf 'login: '
    IFS= read -r user || exit 1
    # Echo goes off before the prompt shows, so no typed secret is echoed.
    stty -echo
    printf 'Password: '
    IFS= read -r password
    status=$?
    stty echo
    printf '\n'
    [ "$status" -eq 0 ] || exit 1
    if [ "$user" = tester ] && [ "$password" = telnet-secret ]; then
        exec env PS1='zy$ ' bash --norc --noprofile -i
    fi
    echo 'Login incorrect'
    tries=$((tries + 1))
done
exit 1
