# bash completion of kelvane-fit
_kelvane_fit()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --dq-kind) COMPREPLY=($(compgen -W "sigma fwhm" -- "$cur")); return ;;
        --rule) COMPREPLY=($(compgen -W "greedy metropolis tunnelling" -- "$cur")); return ;;
        --probe) COMPREPLY=($(compgen -W "neutron xray" -- "$cur")); return ;;
        --q-unit) COMPREPLY=($(compgen -W "angstrom nm" -- "$cur")); return ;;
        --background) COMPREPLY=($(compgen -W "fit off" -- "$cur")); return ;;
        --objective) COMPREPLY=($(compgen -W "chi2 selector" -- "$cur")); return ;;
        --smoothness) COMPREPLY=($(compgen -W "auto off" -- "$cur")); return ;;
        -s|--settings) COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur")); return ;;
        -o|--out) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -n|--iterations|--until|--boxes|--film-length|--sld-superphase|--sld-film|--sld-substrate|\
        --wavelength|--q-min|--q-max|--resolution|--dataset|--seed|--sld-range|--threads|\
        --replicas|--moves|--view) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-h --help --help-settings --version -s --settings -n --iterations --until
            --boxes --film-length --sld-superphase --sld-film --sld-substrate --wavelength --q-min --q-max
            --resolution --dq-kind --dataset --rule -o --out --seed --fresh -q --quiet --exact-scoring
            --background --smoothness --auto --no-auto --probe --q-unit --sld-range --threads
            --objective --replicas --moves --view" -- "$cur"))
    elif [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "simulate guess" -- "$cur") $(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _kelvane_fit kelvane-fit
